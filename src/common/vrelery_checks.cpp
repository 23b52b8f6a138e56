/*
 * Self-checks for the vrelery functions, registered under one group. They cover root and directory
 * resolution, the projects root and path encoding, atomic writes and the commune cursor, a source
 * scan for hand-built projects paths, and perch liveness and enumeration. Each check that reads or
 * changes the environment first holds the module's env lock, then an environment guard, then works
 * under a scratch directory. LockedHome bundles those three in that order. write_fixture_perch
 * builds a perch with a parseable record and a ready marker, and perch_names reduces
 * enumerate_perches to its directory names.
 */
#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "common/text.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"

namespace vrelery_checks {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
// Group name shared by every SELFCHECK in this file.
constexpr const char* kGroup = "common::vrelery::tests";

// One lock per module name; every environment-touching check here holds it, so they never change
// variables under one another.
selfcheck::ModuleLock& env_lock() { return selfcheck::env_lock("common::vrelery"); }

// Lists every variable the checks below set or unset; XDG_STATE_HOME is never changed here.
struct VreleryEnvGuard : selfcheck::EnvGuard {
  VreleryEnvGuard()
      : selfcheck::EnvGuard{"ZYK_HOME", "LOCALAPPDATA", "HOME", "USERPROFILE", "CLAUDE_CONFIG_DIR"} {}
};

// The frame of a locked check: lock, guard, scratch root as ZYK_HOME. Members
// are released in reverse order: scratch, guard, lock.
struct LockedHome {
  // Declared first, so it is built first: the lock is held before the guard and scratch directory
  // exist.
  selfcheck::Held held = selfcheck::hold(env_lock());
  VreleryEnvGuard guard;
  selfcheck::ScratchDir scratch;
  // Set in the body, after scratch exists, so every path getter in the check resolves under the
  // scratch root.
  LockedHome() { platform::env::set("ZYK_HOME", scratch.path().native()); }
};

// Creates the perch directory itself, because perch_dir only composes the path. The record is in
// the Live state with the given pid, and the ready marker lets the liveness tests reach that pid.
void write_fixture_perch(std::string_view id, std::uint32_t pid) {
  const fs::path dir = v::perch_dir(id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  SC_ASSERT_MSG(!ec, "cannot create perch {}: {}", dir.string(), ec.message());
  auto info = common::types::InfoJson::create(std::string(id), "listen", pid, "sid",
                                              common::types::PerchState::Live, std::nullopt,
                                              std::nullopt);
  selfcheck::write_file(dir / "info.json", info.to_json());
  selfcheck::write_file(dir / "ready", "");
}

// The records are discarded; only the names, in listing order, are returned.
std::vector<std::string> perch_names() {
  std::vector<std::string> names;
  for (const auto& [name, info] : v::enumerate_perches()) {
    names.push_back(name);
  }
  return names;
}

// ---- State root and tree ---------------------------------------------------

SELFCHECK(kGroup, zyk_home_honors_env_override) {
  auto held = selfcheck::hold(env_lock());
  VreleryEnvGuard guard;
  selfcheck::ScratchDir scratch;
  const fs::path custom = scratch.path() / "custom-zyk";
  // `custom` does not exist yet, so the check covers both the lookup and the creation.
  platform::env::set("ZYK_HOME", custom.native());
  const fs::path resolved = v::zyk_home();
  // The value must come back as given, with no normalisation.
  SC_ASSERT_MSG(resolved == custom, "zyk_home must return ZYK_HOME value verbatim");
  SC_ASSERT_MSG(fs::exists(resolved), "zyk_home must create the ZYK_HOME dir eagerly");
}

SELFCHECK(kGroup, zyk_home_ignores_empty_env_override) {
  auto held = selfcheck::hold(env_lock());
  VreleryEnvGuard guard;
  selfcheck::ScratchDir scratch;
  // Set but empty, so non_empty_env must drop it and fall through to LOCALAPPDATA.
  platform::env::set("ZYK_HOME", "");
  platform::env::set("LOCALAPPDATA", scratch.path().native());
  const fs::path resolved = v::zyk_home();
  SC_ASSERT_MSG(!resolved.empty(), "empty ZYK_HOME must fall through");
  SC_ASSERT_MSG(resolved == scratch.path() / "zyk", "empty ZYK_HOME must yield the platform default");
}

SELFCHECK(kGroup, platform_default_uses_localappdata_on_windows) {
  auto held = selfcheck::hold(env_lock());
  VreleryEnvGuard guard;
  selfcheck::ScratchDir scratch;
  // Unset rather than empty, so the platform default is reached directly.
  platform::env::unset("ZYK_HOME");
  platform::env::set("LOCALAPPDATA", scratch.path().native());
  const fs::path resolved = v::zyk_home();
  SC_ASSERT_EQ(resolved, scratch.path() / "zyk");
  SC_ASSERT_MSG(fs::exists(resolved), "assertion failed: resolved.exists()");
}

SELFCHECK(kGroup, bin_dir_is_zyk_home_bin_and_exists) {
  auto held = selfcheck::hold(env_lock());
  VreleryEnvGuard guard;
  selfcheck::ScratchDir scratch;
  const fs::path root = scratch.path() / "custom-zyk-bin";
  platform::env::set("ZYK_HOME", root.native());
  // bin_dir creates both the root and its bin directory.
  const fs::path b = v::bin_dir();
  SC_ASSERT_EQ(b, root / "bin");
  SC_ASSERT_MSG(fs::exists(b), "assertion failed: b.exists()");
}

SELFCHECK(kGroup, claude_projects_root_honors_ccs_env) {
  auto held = selfcheck::hold(env_lock());
  VreleryEnvGuard guard;
  // The directory is neither created nor required to exist; claude_projects_root only composes the
  // path.
  const std::string config = "/fake-claude-config-18-8-1";
  platform::env::set("CLAUDE_CONFIG_DIR", config);
  SC_ASSERT_EQ(v::claude_projects_root(), fs::path(config) / "projects");
}

SELFCHECK(kGroup, claude_projects_root_ignores_empty_env) {
  auto held = selfcheck::hold(env_lock());
  VreleryEnvGuard guard;
  // A backslash path: where '\\' is not a separator, it is a single file name, but both sides are
  // built the same way, so the comparison holds on every platform.
  const std::string home = "C:\\fake-home-empty-18-8-1";
  platform::env::set("CLAUDE_CONFIG_DIR", "");
  platform::env::set("USERPROFILE", home);
  SC_ASSERT_EQ_MSG(v::claude_projects_root(), fs::path(home) / ".claude" / "projects",
                   "empty CLAUDE_CONFIG_DIR must fall through");
}

SELFCHECK(kGroup, claude_projects_root_falls_back_to_home) {
  auto held = selfcheck::hold(env_lock());
  VreleryEnvGuard guard;
  const std::string home = "C:\\fake-home-18-8-1";
  // Unset rather than empty, so this covers the plain fallback through home_dir.
  platform::env::unset("CLAUDE_CONFIG_DIR");
  platform::env::set("USERPROFILE", home);
  SC_ASSERT_EQ(v::claude_projects_root(), fs::path(home) / ".claude" / "projects");
}

SELFCHECK(kGroup, encode_project_path_windows_canonical) {
  // Trace: "C:\" gives "C--", each '\\' gives '-', and each '_' gives '-'.
  const auto encoded = v::encode_project_path("C:\\Users\\quillon\\Documents\\projects\\amber_tide_works");
  SC_ASSERT_EQ(encoded, std::string("C--Users-quillon-Documents-projects-amber-tide-works"));
  SC_ASSERT(encoded.starts_with("C--Users-"));
}

SELFCHECK(kGroup, encode_project_path_underscore_becomes_dash) {
  SC_ASSERT_EQ(v::encode_project_path("C:\\Users\\marn\\Documents\\projects\\ledger_of_x_y"),
               std::string("C--Users-marn-Documents-projects-ledger-of-x-y"));
}

SELFCHECK(kGroup, encode_project_path_hidden_dir_collision) {
  // A separator before ".claude" gives '-' and the dot another '-', hence "--claude".
  const auto encoded = v::encode_project_path("C:\\Users\\teodor\\.claude\\zyk\\psyches\\tracked");
  SC_ASSERT_EQ(encoded, std::string("C--Users-teodor--claude-zyk-psyches-tracked"));
  SC_ASSERT(encoded.find("--claude-") != std::string::npos);
  SC_ASSERT(encoded.ends_with("-psyches-tracked"));
}

SELFCHECK(kGroup, atomic_write_string_writes_and_replaces) {
  LockedHome home;
  const fs::path target = home.scratch.path() / "cursor";
  // No deadline is given, so the default one applies.
  auto first = v::atomic_write_string(target, "123");
  SC_ASSERT_MSG(first.has_value(), "first write failed: {}", first ? "" : first.error().message);
  SC_ASSERT_EQ(selfcheck::read_file(target), std::string("123"));
  auto second = v::atomic_write_string(target, "456");
  SC_ASSERT_MSG(second.has_value(), "second write failed: {}", second ? "" : second.error().message);
  SC_ASSERT_EQ(selfcheck::read_file(target), std::string("456"));
  // "cursor" has no extension, so its sibling is "cursor.epoch.tmp", and it must be gone after the
  // rename.
  SC_ASSERT_MSG(!fs::exists(home.scratch.path() / "cursor.epoch.tmp"), ".tmp sibling must be renamed away");
}

SELFCHECK(kGroup, last_commune_epoch_path_is_under_perch_dir) {
  LockedHome home;
  // A perch id is not required to exist for its paths to be composed.
  const fs::path path = v::last_commune_epoch_path("zorvel");
  const std::string text = common::text::path_text(path);
  SC_ASSERT_MSG(path.filename() == ".last-commune-epoch", "filename: {}", path.filename().string());
  SC_ASSERT_MSG(text.find("vrelery") != std::string::npos, "under vrelery: {}", text);
  SC_ASSERT_MSG(text.find("zorvel") != std::string::npos, "per-self: {}", text);
}

SELFCHECK(kGroup, write_last_commune_epoch_is_atomic_and_readable) {
  LockedHome home;
  // Created first, because last_commune_epoch_path composes the path but does not create the perch
  // directory.
  fs::create_directories(v::perch_dir("testagent"));
  v::write_last_commune_epoch("testagent", 1713600000);
  // The cursor is plain decimal text with no trailing newline.
  SC_ASSERT_EQ(selfcheck::read_file(v::last_commune_epoch_path("testagent")), std::string("1713600000"));
}

SELFCHECK(kGroup, echo_input_path_is_under_psyche_dir_with_epoch) {
  LockedHome home;
  // psyche_dir is created under the scratch root on the way.
  const std::string text = common::text::path_text(v::echo_input_path(1713600000));
  SC_ASSERT_MSG(text.find("psyches") != std::string::npos, "under psyche_dir: {}", text);
  SC_ASSERT_MSG(text.find("echo-input-1713600000.jsonl") != std::string::npos, "named by epoch: {}", text);
}

// Only claude_projects_root may derive Claude Code's projects directory: no
// source file may spell the path or build it by two joins.
SELFCHECK(kGroup, no_hardcoded_claude_projects_literal) {
  // The environment variable wins over the compile-time VREL_SOURCE_ROOT.
  std::optional<std::string> root = platform::env::get("VREL_SOURCE_ROOT");
#ifdef VREL_SOURCE_ROOT
  if (!root) {
    root = VREL_SOURCE_ROOT;
  }
#endif
  // With no known root, the check fails instead of passing without scanning.
  SC_ASSERT_MSG(root.has_value(), "VREL_SOURCE_ROOT is not set: the package root is unknown");

  // Built by concatenation, so this file's own source never contains the literal.
  const std::string literal = std::string(".claude") + "/" + "projects";
  const std::string q = "[\"']";
  // The backreferences \1 and \2 require each argument to open and close with the same quote. \s*
  // between the two calls may cross newlines, which is why the kept lines are searched as one
  // string.
  const std::regex joined("\\.join\\([ \\t]*(" + q + ")\\.claude\\1[ \\t]*\\)\\s*\\.join\\([ \\t]*(" + q +
                          ")projects\\2");
  // Used only as text in the report.
  const std::string joined_form = fmt::format(".join({0}{1}{0}).join({0}{2}{0})", '"', ".claude", "projects");

  std::vector<std::string> reports;
  std::error_code ec;
  // Only the src tree is scanned; the first iteration error ends the walk.
  for (fs::recursive_directory_iterator it(fs::path(*root) / "src", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto ext = it->path().extension();
    if (!it->is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".cc")) {
      continue;
    }
    // Files that cannot be read, or are not UTF-8, are skipped silently.
    auto bytes = platform::files::read(it->path());
    if (!bytes || !common::text::is_valid_utf8(*bytes)) {
      continue;
    }
    // The kept lines, joined again, and where each one starts.
    std::string kept;
    std::vector<std::pair<std::size_t, std::size_t>> starts;  // (offset in kept, line number)
    std::size_t line_no = 0;
    // The `<=` bound reads a last line that has no newline; a file ending in '\n' adds one empty
    // line.
    for (std::size_t pos = 0; pos <= bytes->size();) {
      auto end_of_line = bytes->find('\n', pos);
      if (end_of_line == std::string::npos) end_of_line = bytes->size();
      std::string_view line(bytes->data() + pos, end_of_line - pos);
      ++line_no;
      // When a line is all blanks, find_first_not_of gives npos, and min turns that into an empty
      // body.
      auto body = line.substr(std::min(line.size(), line.find_first_not_of(" \t\r")));
      if (!body.starts_with("//") && !body.starts_with("/*") && !body.starts_with("*")) {
        starts.emplace_back(kept.size(), line_no);
        kept.append(line);
        kept += '\n';
      }
      pos = end_of_line + 1;
    }
    auto line_at = [&](std::size_t offset) {
      auto it_line = std::upper_bound(starts.begin(), starts.end(), std::make_pair(offset, SIZE_MAX));
      return std::prev(it_line)->second;
    };
    const std::string path = it->path().string();
    // Only the first occurrence in each file is reported.
    if (auto at = kept.find(literal); at != std::string::npos) {
      reports.push_back(fmt::format("{}:{} contains `{}` literal", path, line_at(at), literal));
    }
    std::smatch match;
    // Only the first joined form in each file is reported.
    if (std::regex_search(kept, match, joined)) {
      reports.push_back(fmt::format("{}:{} contains `{}` form", path,
                                    line_at(static_cast<std::size_t>(match.position(0))), joined_form));
    }
  }
  // Failing after the whole walk lets one run list every offending file.
  if (!reports.empty()) {
    std::string all;
    for (const auto& r : reports) all += "\n" + r;
    SC_FAIL(
        "Phase 18.8.1 REQ-AUDIT-01: hardcoded Claude-projects derivation(s) found. Route through "
        "`vrelery::claude_projects_root()` instead.\n{}",
        all);
  }
}

// ---- Liveness and enumeration ----------------------------------------------

SELFCHECK(kGroup, is_perch_online_false_for_dead_pid) {
  LockedHome home;
  // The largest uint32 value is used as a pid the check requires to be not alive.
  write_fixture_perch("dead", 4294967295u);
  SC_ASSERT(!v::is_perch_online("dead"));
}

SELFCHECK(kGroup, is_perch_online_true_for_alive_pid) {
  LockedHome home;
  // This process is alive for as long as the check runs.
  write_fixture_perch("alive", platform::process::current_pid());
  SC_ASSERT(v::is_perch_online("alive"));
}

SELFCHECK(kGroup, is_perch_online_false_when_missing_perch) {
  LockedHome home;
  SC_ASSERT(!v::is_perch_online("nonexistent"));
}

SELFCHECK(kGroup, is_perch_online_false_when_missing_ready_file) {
  LockedHome home;
  write_fixture_perch("noready", platform::process::current_pid());
  // Removing only the marker makes the perch offline even though its pid is alive.
  fs::remove(v::ready_file("noready"));
  SC_ASSERT(!v::is_perch_online("noready"));
}

SELFCHECK(kGroup, enumerate_perches_lists_all_perch_dirs) {
  LockedHome home;
  write_fixture_perch("alpha", platform::process::current_pid());
  write_fixture_perch("beta", platform::process::current_pid());
  const auto names = perch_names();
  const auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  SC_ASSERT_MSG(has("alpha"), "missing alpha: {}", fmt::join(names, ", "));
  SC_ASSERT_MSG(has("beta"), "missing beta: {}", fmt::join(names, ", "));
  // The scratch root starts empty, so exactly the two fixtures are listed.
  SC_ASSERT_MSG(names.size() == 2, "expected 2 perches, got: {}", fmt::join(names, ", "));
}

SELFCHECK(kGroup, enumerate_perches_skips_malformed_info_json) {
  LockedHome home;
  write_fixture_perch("good", platform::process::current_pid());
  fs::create_directories(v::perch_dir("bad"));
  // The directory exists but the record fails to parse, so read_record gives nothing and the perch
  // is skipped.
  selfcheck::write_file(v::info_json_path("bad"), "{not valid json");
  const auto names = perch_names();
  SC_ASSERT(std::find(names.begin(), names.end(), "good") != names.end());
  SC_ASSERT_MSG(std::find(names.begin(), names.end(), "bad") == names.end(),
                "malformed perch should be skipped: {}", fmt::join(names, ", "));
}

SELFCHECK(kGroup, is_worker_perch_true_cases) {
  SC_ASSERT_MSG(v::is_worker_perch("foo-w1"), "foo-w1 should be worker");
  SC_ASSERT_MSG(v::is_worker_perch("bar-w42"), "bar-w42 should be worker");
  SC_ASSERT_MSG(v::is_worker_perch("agent-w0"), "agent-w0 should be worker");
}

SELFCHECK(kGroup, is_worker_perch_false_cases) {
  // "my-widget" finds "-w" at 2, but "idget" is not digits; "w1" has no "-w"; and the match is
  // case sensitive, so "foo-W1" has none either.
  SC_ASSERT_MSG(!v::is_worker_perch("kembrin"), "kembrin is not worker");
  SC_ASSERT_MSG(!v::is_worker_perch("my-widget"), "my-widget has no digits after -w");
  SC_ASSERT_MSG(!v::is_worker_perch("foo-psyche"), "foo-psyche is not worker");
  SC_ASSERT_MSG(!v::is_worker_perch("w1"), "w1 has no prefix before -w");
  SC_ASSERT_MSG(!v::is_worker_perch("foo-w"), "foo-w has no digits after -w");
  SC_ASSERT_MSG(!v::is_worker_perch("foo-W1"), "foo-W1 is uppercase, case sensitive");
}

}  // namespace

}  // namespace vrelery_checks
