/*
 * Self-checks of the picker specs. Each check builds a PickSetup, which holds the module lock,
 * notes ZYK_HOME and the current directory, and points both into a fresh scratch directory, so the
 * history file and perches it writes are the only ones the picker sees. Resolve checks cover an
 * agent live or offline in this repository, live or offline elsewhere, and an invalid name; picker
 * checks cover zero, one offline, one online and three offline agents; the last checks hold the
 * starter pool to the id rules and test the prefix filter.
 */
#include <filesystem>
#include <optional>
#include <string>

#include "common/agent_ids.hpp"
#include "common/id_validate.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "live/pick_spec.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"

namespace pick_spec_checks {

namespace {

namespace fs = std::filesystem;
using namespace live::pick_spec;
constexpr const char* kGroup = "live::pick_spec::tests";

// One history entry with a fixed stamp; the check that needs real ages writes its own history
// instead.
constexpr std::string_view kOneAgentHistory =
    R"({"version":2,"ids":[{"id":"zorvel","last_active":"2026-05-10T14:00:00Z"}],"last_used":"zorvel"})";
// A pid that names no process.
constexpr std::uint32_t kDeadPid = 4194305;

selfcheck::ModuleLock& env_lock() { return selfcheck::env_lock("live::pick_spec"); }

// Notes ZYK_HOME and the current directory; puts back ZYK_HOME, then the
// directory.
struct pick_env_guard {
  selfcheck::CwdGuard cwd;
  // Declared after cwd, so it is destroyed first: ZYK_HOME is put back before the directory.
  selfcheck::EnvGuard zyk_home{"ZYK_HOME"};
};

// <scratch>/zyk as ZYK_HOME, <scratch>/repo as the current directory; the
// repo directory.
fs::path temp_home_with_repo(const selfcheck::ScratchDir& scratch) {
  auto home = scratch.path() / "zyk";
  auto repo = scratch.path() / "repo";
  fs::create_directories(home);
  fs::create_directories(repo);
  // ZYK_HOME is set before the directory changes, and a failed change ends the check through
  // SC_FAIL rather than running the picker in the wrong directory.
  platform::env::set("ZYK_HOME", home.string());
  if (auto changed = platform::env::set_current_dir(repo); !changed) {
    SC_FAIL("set_current_dir {}: {}", repo.string(), changed.error().message);
  }
  return repo;
}

// The lock, the guard, a scratch directory and the temporary home with its
// repo, released in the reverse order.
struct PickSetup {
  selfcheck::Held held = selfcheck::hold(env_lock());
  pick_env_guard guard;
  selfcheck::ScratchDir scratch;
  // Members are initialised in declaration order: the lock is held before any environment change,
  // and repo's initialiser needs scratch already made; destruction runs in reverse.
  fs::path repo = temp_home_with_repo(scratch);
};

void write_repo_agent_ids(const fs::path& repo, std::string_view text) {
  fs::create_directories(repo / ".claude");
  selfcheck::write_file(repo / ".claude" / "LIVE_AGENT_IDS.json", text);
}

// A perch of "zorvel" with the given pid and cwd, its ready file on request.
void write_zorvel_perch(bool ready, std::uint32_t pid, std::optional<fs::path> cwd) {
  auto dir = common::vrelery::perch_dir("zorvel");
  fs::create_directories(dir);
  if (ready) {
    // The checks pair a ready file and this process's pid when they expect the perch online, and
    // no ready file with kDeadPid when they expect it offline.
    selfcheck::write_file(common::vrelery::ready_file("zorvel"), "");
  }
  common::types::InfoJson info;
  info.vrel_id = "zorvel";
  info.started = "2026-05-10T14:00:00Z";
  info.mode = "test";
  info.pid = pid;
  info.session_id = "sess-1";
  info.state = common::types::PerchState::Live;
  if (cwd) {
    // Without a cwd the record carries none, the case emit_resolve turns into "<unknown>" or into
    // nothing when the name is in the history.
    info.cwd = common::types::forward_slash_path(*cwd);
  }
  selfcheck::write_file(common::vrelery::info_json_path("zorvel"), info.to_json());
}

std::uint32_t own_pid() { return platform::process::current_pid(); }

SELFCHECK(kGroup, resolve_this_repo_live) {
  PickSetup setup;
  write_repo_agent_ids(setup.repo, kOneAgentHistory);
  write_zorvel_perch(true, own_pid(), setup.repo);
  auto spec = emit_resolve("zorvel");
  SC_ASSERT(spec["kind"] == "resolve");
  SC_ASSERT(spec["in_this_repo_history"] == true);
  SC_ASSERT(spec["live"] == true);
  // The perch's cwd is the scratch repo the check changed into, so it yields no other repository.
  SC_ASSERT(spec["other_repos"].empty());
}

SELFCHECK(kGroup, resolve_in_repo_offline) {
  PickSetup setup;
  write_repo_agent_ids(setup.repo, kOneAgentHistory);
  auto spec = emit_resolve("zorvel");
  SC_ASSERT(spec["kind"] == "resolve");
  SC_ASSERT(spec["name"] == "zorvel");
  SC_ASSERT(spec["in_this_repo_history"] == true);
  SC_ASSERT(spec["live"] == false);
  SC_ASSERT(spec["other_repos"].empty());
}

SELFCHECK(kGroup, resolve_other_repo_live) {
  PickSetup setup;
  auto other = setup.scratch.path() / "other-repo";
  fs::create_directories(other);
  // No history is written here, so the name is known only from this perch; its cwd's final name
  // "other-repo" is the single other repository.
  write_zorvel_perch(true, own_pid(), other);
  auto spec = emit_resolve("zorvel");
  SC_ASSERT(spec["kind"] == "resolve");
  SC_ASSERT(spec["live"] == true);
  SC_ASSERT_EQ(spec["other_repos"].size(), 1u);
  SC_ASSERT(spec["other_repos"][0] == "other-repo");
}

SELFCHECK(kGroup, resolve_other_repo_offline) {
  PickSetup setup;
  auto other = setup.scratch.path() / "other-repo";
  fs::create_directories(other);
  write_zorvel_perch(false, kDeadPid, other);
  auto spec = emit_resolve("zorvel");
  SC_ASSERT(spec["kind"] == "resolve");
  SC_ASSERT(spec["in_this_repo_history"] == false);
  SC_ASSERT(spec["live"] == false);
  // An offline perch still names its repository; liveness and other_repos are gathered
  // independently.
  SC_ASSERT(spec["other_repos"] == Json::array({"other-repo"}));
}

SELFCHECK(kGroup, resolve_invalid_id_returns_error_field) {
  PickSetup setup;
  auto spec = emit_resolve("../etc/passwd");
  SC_ASSERT(spec["kind"] == "resolve");
  SC_ASSERT_MSG(spec.contains("error") && spec["error"].is_string(),
                "error field should be set on invalid id");
  SC_ASSERT(spec["in_this_repo_history"] == false);
  SC_ASSERT(spec["live"] == false);
  SC_ASSERT(spec["other_repos"].empty());
}

SELFCHECK(kGroup, pick_one_offline_agent_emits_auto) {
  PickSetup setup;
  write_repo_agent_ids(setup.repo, kOneAgentHistory);
  auto spec = build_pick_spec(std::nullopt);
  SC_ASSERT(spec["kind"] == "auto");
  SC_ASSERT(spec["id"] == "zorvel");
}

SELFCHECK(kGroup, pick_one_online_agent_filters_to_prompt_new) {
  PickSetup setup;
  write_repo_agent_ids(setup.repo, kOneAgentHistory);
  // The only history entry has an online perch and is filtered out, leaving zero candidates and so
  // the starter prompt, not "auto".
  write_zorvel_perch(true, own_pid(), std::nullopt);
  auto spec = build_pick_spec(std::nullopt);
  SC_ASSERT_MSG(spec["kind"] == "prompt-new", "online agent filtered out");
}

SELFCHECK(kGroup, pick_zero_agents_emits_prompt_new) {
  PickSetup setup;
  auto spec = build_pick_spec(std::nullopt);
  SC_ASSERT(spec["kind"] == "prompt-new");
  const auto& options = spec["options"];
  SC_ASSERT_MSG(options.is_array(), "options array");
  SC_ASSERT_MSG(options.size() == 3, "prompt-new surfaces top-3 starters");
  // The scratch current directory is named "repo", so every starter label carries "repo-"; only
  // the first three starters become options.
  SC_ASSERT(options[0]["label"] == "repo-bug-handler");
  SC_ASSERT(options[1]["label"] == "repo-executor");
  SC_ASSERT(options[2]["label"] == "repo-planner");
  SC_ASSERT(spec["body_addendum"].is_string());
  const auto& body = spec["body_addendum"].get_ref<const std::string&>();
  SC_ASSERT(body.find("Full starter pool") != std::string::npos);
  // The last starter, beyond the three options, still appears in the body's full list.
  SC_ASSERT(body.find("- repo-runner \u2014 starter: build/CI runs") != std::string::npos);
}

SELFCHECK(kGroup, pick_three_offline_agents_emits_pick_sorted_by_recency) {
  PickSetup setup;
  const auto now = common::vrelery::unix_now_secs();
  common::agent_ids::AgentIdsState state;
  state.version = 2;
  state.last_used = "zorvel";
  // History order is shiptora, zorvel, kembrin with ages of five days, three hours and one day;
  // the expected option order zorvel, kembrin, shiptora comes from the newest-first sort, not from
  // file order.
  state.ids = {{"shiptora", common::agent_ids::iso_utc_at(now - 5 * 86400)},
               {"zorvel", common::agent_ids::iso_utc_at(now - 3 * 3600)},
               {"kembrin", common::agent_ids::iso_utc_at(now - 86400)}};
  fs::create_directories(setup.repo / ".claude");
  if (auto written =
          common::agent_ids::write_to(setup.repo / ".claude" / "LIVE_AGENT_IDS.json", state);
      !written) {
    SC_FAIL("write_to: {}", written.error().message);
  }
  auto spec = build_pick_spec(std::nullopt);
  SC_ASSERT(spec["kind"] == "pick");
  const auto& options = spec["options"];
  SC_ASSERT_EQ(options.size(), 3u);
  SC_ASSERT(options[0]["label"] == "zorvel");
  SC_ASSERT(options[1]["label"] == "kembrin");
  SC_ASSERT(options[2]["label"] == "shiptora");
  const auto& body = spec["body_addendum"].get_ref<const std::string&>();
  for (std::string_view id : {"zorvel", "kembrin", "shiptora"}) {
    SC_ASSERT(body.find(id) != std::string::npos);
  }
  const auto& description = options[0]["description"].get_ref<const std::string&>();
  // A past time must come back from relative_time phrased with a trailing " ago".
  SC_ASSERT_MSG(description.ends_with(" ago"), "description should end with ' ago': {}",
                description);
}

SELFCHECK(kGroup, starter_pool_matches_id_validate) {
  // Every starter must pass validate_agent_id, since without a prefix a bare starter id is offered
  // as the agent id.
  for (const auto& starter : STARTER_POOL) {
    auto valid = common::id_validate::validate_agent_id(starter.id);
    SC_ASSERT_MSG(valid.has_value(), "starter {}: {}", starter.id,
                  valid ? "" : valid.error().display());
  }
  // The pool's length is fixed here at ten; changing STARTER_POOL's size means changing this
  // check.
  SC_ASSERT_MSG(STARTER_POOL.size() == 10, "starter pool should have exactly 10 entries (D4)");
}

SELFCHECK(kGroup, starter_pool_repo_prefix_sanitizes_basename) {
  for (std::string_view unchanged : {"abc_def_ghi_jklm", "my-projectname"}) {
    SC_ASSERT_EQ(sanitize_repo_prefix(unchanged), std::optional<std::string>(unchanged));
  }
  // Only '.', ' ', '(' and ')' are dropped in these cases; letters and digits keep their order.
  SC_ASSERT_EQ(sanitize_repo_prefix("my.project"), std::optional<std::string>("myproject"));
  SC_ASSERT_EQ(sanitize_repo_prefix("foo bar"), std::optional<std::string>("foobar"));
  SC_ASSERT_EQ(sanitize_repo_prefix("repo(1)"), std::optional<std::string>("repo1"));
  // Names with no kept character, the empty one included, give nothing instead of an empty prefix.
  for (std::string_view none : {".", "", "..."}) {
    SC_ASSERT_EQ(sanitize_repo_prefix(none), std::optional<std::string>());
  }
  auto long_prefix = sanitize_repo_prefix(std::string(60, 'a'));
  SC_ASSERT_MSG(long_prefix.has_value(), "should not be empty");
  SC_ASSERT_EQ(*long_prefix, std::string(52, 'a'));
}

}  // namespace

}  // namespace pick_spec_checks
