/*
 * Resolves the state root from the environment and builds the directory tree, perch paths and
 * helper file names under it. Directories are created on demand, and the program stops when one
 * cannot be made. Perch records are read as bounded UTF-8 text and parsed into InfoJson. The
 * liveness tests combine the ready marker, that record and process checks. Every atomic writer and
 * lock_atomic_writes derive their sibling through atomic_temp_sibling, so all of them meet at the
 * same sibling for one path. Each path getter calls zyk_home again and so re-reads the
 * environment; no root is cached between calls.
 */
#include "common/vrelery.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <chrono>
#include <set>

#include "common/id_validate.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/replace.hpp"

namespace common::vrelery {

namespace {

// A variable that is set, valid text and not empty.
std::optional<std::string> non_empty_env(std::string_view name) {
  // A nullopt from env::get passes through unchanged; only a value that is set but empty is
  // dropped here.
  auto value = platform::env::get(name);
  if (value && value->empty()) {
    return std::nullopt;
  }
  return value;
}

// Why a variable cannot be read: it is unset, or its bytes are not UTF-8.
std::string unreadable_reason(std::string_view name) {
  // When the raw bytes exist, env::get must have refused them as text, which gives the unicode
  // message.
  return platform::env::get_raw(name) ? "environment variable was not valid unicode"
                                      : "environment variable not found";
}

// Creates `dir` with its missing parents when the path does not exist, or
// stops with `message`. An existing path is returned as it is, whatever it
// is: the steps that use it fail as they would.
fs::path ensure_dir(fs::path dir, const char* message) {
  std::error_code ec;
  // An exists() error yields false, so creation is still tried and reports any real failure
  // through `message`.
  if (fs::exists(dir, ec)) {
    return dir;
  }
  // If another process creates the directory in between, create_directories reports no error.
  fs::create_directories(dir, ec);
  if (ec) {
    common::stop(message, ec.message());
  }
  return dir;
}

// ensure_dir for the state root: when the path does not exist, its missing
// parents are made as ensure_dir makes them, and the root itself private
// from its creation on (mode 0700). A root another process made meanwhile is
// used as it is, and so is an existing one, whatever its mode.
fs::path ensure_root(fs::path dir, const char* message) {
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    return dir;
  }
  // "a/b/" and "a/b/." name the directory a/b.
  fs::path named = dir;
  // Trailing empty or "." names are stripped, so the private create targets the directory itself:
  // "a/b/" and "a/b/." both end as "a/b". A bare root such as "/" has no relative part, which ends
  // the loop.
  while (named.has_relative_path() && (named.filename().empty() || named.filename() == ".")) {
    named = named.parent_path();
  }
  // Parents get the ordinary mode through ensure_dir; only the last component is made private.
  if (named.has_parent_path()) {
    (void)ensure_dir(named.parent_path(), message);
  }
  if (auto made = platform::files::create_private_directory(named); !made) {
    common::stop(message, made.error().os_text());
  }
  // The caller's spelling, including any trailing separator, is returned rather than the stripped
  // `named`.
  return dir;
}

std::int64_t nanos_since_epoch() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each code point is lowercased with utf8proc before the prefix test, so "Claude.exe" and "CLAUDE"
// both match.
bool starts_with_lowercase_claude(const std::string& name) {
  std::string lowered;
  for (char32_t cp : text::decode(name)) {
    text::append_utf8(lowered, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return lowered.starts_with("claude");
}

}  // namespace

fs::path zyk_home() {
  // The value is used as given: a relative ZYK_HOME stays relative to the working directory.
  if (auto root = non_empty_env("ZYK_HOME")) {
    return ensure_root(fs::path(*root), "Failed to create ZYK_HOME directory");
  }
  return ensure_root(platform_default(), "Failed to create zyk home directory");
}

fs::path platform_default() {
  // LOCALAPPDATA and USERPROFILE are tried first on every platform, so if either is set it wins
  // over XDG_STATE_HOME and HOME.
  if (auto local = non_empty_env("LOCALAPPDATA")) {
    return fs::path(*local) / "zyk";
  }
  // This uses env::get rather than non_empty_env, so an empty USERPROFILE still yields the
  // relative path AppData/Local/zyk.
  if (auto profile = platform::env::get("USERPROFILE")) {
    return fs::path(*profile) / "AppData" / "Local" / "zyk";
  }
  // Here the usual places are the XDG state directory, then ~/.local/state.
  if (auto state = non_empty_env("XDG_STATE_HOME")) {
    return fs::path(*state) / "zyk";
  }
  if (auto home = non_empty_env("HOME")) {
    return fs::path(*home) / ".local" / "state" / "zyk";
  }
  // Reached only when all four lookups fail; the reason given describes USERPROFILE alone.
  common::stop("LOCALAPPDATA or USERPROFILE must be set on Windows", unreadable_reason("USERPROFILE"));
}

// Each call goes through zyk_home first, so the root may be created, or the program stopped,
// before the subdirectory is ensured.
fs::path vrelery_dir() { return ensure_dir(zyk_home() / "vrelery", "Failed to create vrelery directory"); }
fs::path psyche_dir() {
  return ensure_dir(zyk_home() / "psyches" / "tracked", "Failed to create psyche directory");
}
fs::path status_dir() { return ensure_dir(zyk_home() / "status", "Failed to create status directory"); }
fs::path pulses_dir() { return ensure_dir(zyk_home() / "pulses", "Failed to create pulse directory"); }
fs::path bin_dir() { return ensure_dir(zyk_home() / "bin", "Failed to create bin dir"); }

// The id is joined as given. The functions below that act on an id check it with
// is_plain_component before they call here.
fs::path perch_dir(std::string_view id) { return vrelery_dir() / fs::path(std::string(id)); }
fs::path info_json_path(std::string_view id) { return perch_dir(id) / "info.json"; }
fs::path ready_file(std::string_view id) { return perch_dir(id) / "ready"; }
fs::path last_commune_epoch_path(std::string_view id) { return perch_dir(id) / ".last-commune-epoch"; }

platform::IoResult<std::string> read_record_text(const fs::path& info_path) {
  // The read is capped at kRecordMaxBytes and refuses a final link at info_path.
  VREL_TRY_ASSIGN(std::string bytes,
                  platform::files::read_regular(info_path, kRecordMaxBytes,
                                                platform::files::FinalLink::Refuse));
  // The UTF-8 check runs only on a read that succeeded, so an oversized file fails with the read's
  // error instead.
  if (!text::is_valid_utf8(bytes)) {
    return std::unexpected(platform::IoError::invalid_data("stream did not contain valid UTF-8"));
  }
  return bytes;
}

std::optional<types::InfoJson> read_record(const fs::path& info_path) {
  auto text = read_record_text(info_path);
  if (!text) {
    return std::nullopt;
  }
  // A read failure and a parse failure both become nullopt; use read_record_text when the error
  // matters.
  auto info = types::InfoJson::from_json(*text);
  if (!info) {
    return std::nullopt;
  }
  return std::move(*info);
}

// The marker goes through atomic_write_string, so it replaces whatever entry is at `path`; the
// result is dropped.
void write_marker(const fs::path& path, platform::file_lock::Deadline deadline) {
  (void)atomic_write_string(path, "", deadline);
}

fs::path session_cache_path() { return vrelery_dir() / ".session-cache"; }

void clear_session_cache() {
  std::error_code ec;
  // A missing cache file is not an error: the error code absorbs every failure.
  fs::remove(session_cache_path(), ec);
}

fs::path echo_input_path(std::int64_t epoch) {
  return psyche_dir() / fmt::format("echo-input-{}.jsonl", epoch);
}

// CLAUDE_CONFIG_DIR must be non-empty to count; otherwise home_dir decides the root.
fs::path claude_projects_root() {
  if (auto config = non_empty_env("CLAUDE_CONFIG_DIR")) {
    return fs::path(*config) / "projects";
  }
  return home_dir() / ".claude" / "projects";
}

fs::path home_dir() {
  // Unlike claude_projects_root, both lookups use env::get, so an empty USERPROFILE gives an empty
  // home path.
  if (auto profile = platform::env::get("USERPROFILE")) {
    return fs::path(*profile);
  }
  if (auto home = platform::env::get("HOME")) {
    return fs::path(*home);
  }
  common::stop("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset",
               unreadable_reason("USERPROFILE"));
}

std::string encode_project_path(const fs::path& path) {
  std::string encoded;
  // Works per code point: "C:\a_b" gives "C--a-b", and a non-ASCII character such as "é" becomes
  // one '-', not one per byte.
  for (char32_t cp : text::decode(text::path_text(path))) {
    const bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') ||
                      (cp >= U'0' && cp <= U'9') || cp == U'-';
    // The narrowing cast is exact, because only ASCII code points are kept.
    encoded += keep ? static_cast<char>(cp) : '-';
  }
  return encoded;
}

fs::path atomic_temp_sibling(const fs::path& path) {
  const std::string name = path.filename().native();
  // Traces: "info.json" has its dot at 4 and gives "info.json.tmp"; "cursor" has no dot and gives
  // "cursor.epoch.tmp"; ".last-commune-epoch" has its dot at 0, counts as having no extension, and
  // gives ".last-commune-epoch.epoch.tmp".
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  std::string stem = has_extension ? name.substr(0, dot) : name;
  std::string extension = has_extension ? name.substr(dot + 1) : std::string();
  // An extension that is not UTF-8 is replaced by "epoch", while the stem before the dot is kept.
  if (!has_extension || !text::is_valid_utf8(extension)) {
    extension = "epoch";
  }
  return path.parent_path() / fmt::format("{}.{}.tmp", stem, extension);
}

platform::IoResult<void> atomic_write_string(const fs::path& path, std::string_view text,
                                             platform::file_lock::Deadline deadline) {
  return platform::replace::write_through(path, atomic_temp_sibling(path), text, platform::replace::Flush::No,
                                          deadline);
}

platform::IoResult<void> atomic_copy_file(const fs::path& source, const fs::path& target) {
  return platform::replace::copy_through(source, target, atomic_temp_sibling(target));
}

platform::IoResult<void> atomic_update_string(const fs::path& path, std::size_t max_bytes,
                                              platform::files::FinalLink final_link,
                                              const platform::replace::Update& update,
                                              platform::file_lock::Deadline deadline) {
  VREL_TRY(platform::replace::update_through(path, atomic_temp_sibling(path), max_bytes, final_link,
                                             update, platform::replace::Flush::No, deadline));
  return {};
}

platform::IoResult<std::optional<platform::replace::WriterLock>> lock_atomic_writes(
    const fs::path& path, platform::file_lock::Deadline deadline) {
  // The lock is keyed by the same sibling the atomic writers of `path` are handed, which is what
  // makes them wait.
  return platform::replace::lock_writers(atomic_temp_sibling(path), deadline);
}

void write_last_commune_epoch(std::string_view id, std::int64_t epoch) {
  // An id that is not a plain component writes nothing and reports nothing.
  if (!id_validate::is_plain_component(id)) {
    return;
  }
  (void)atomic_write_string(last_commune_epoch_path(id), fmt::format("{}", epoch));
}

// The cursor stores whole seconds from time::unix_now as decimal text.
void bump_commune_cursor(std::string_view id) { write_last_commune_epoch(id, unix_now_secs()); }

std::int64_t unix_now_secs() { return time::unix_now(); }

std::string generate_session_id() {
  const std::int64_t nanos = nanos_since_epoch();
  // A negative count means the clock is set before 1970; the program stops, so no id begins with
  // '-'.
  if (nanos < 0) {
    common::stop("System clock before UNIX epoch");
  }
  // For example, "1713600000123456789-4242": nanosecond time plus pid, so two processes sharing a
  // nanosecond still differ.
  return fmt::format("{}-{}", nanos, platform::process::current_pid());
}

// ---- Liveness, enumeration, soft stop, processes ---------------------------

bool is_pid_alive(Pid pid) { return platform::process::is_alive(pid); }

void kill_process(Pid pid) { platform::process::kill(pid); }

std::optional<Pid> perch_process(const types::InfoJson& record) {
  // Only a numeric pid counts; a record whose pid is held as text yields nothing.
  const auto* pid = std::get_if<std::uint32_t>(&record.pid);
  // This process is never returned, so ending a perch cannot end the caller.
  if (pid == nullptr || *pid == platform::process::current_pid()) {
    return std::nullopt;
  }
  const auto written = time::parse_stamp(record.started);
  const auto process_start = platform::process::start_time_ms(*pid);
  // Worked case: started parses to 100 s. A process that started at 101000 ms or later is treated
  // as a reused pid and dropped. One that started at 100999 ms keeps the pid.
  if (written && process_start && *process_start >= (*written + 1) * 1000) {
    return std::nullopt;
  }
  return *pid;
}

namespace {

std::optional<types::InfoJson> read_info(const fs::path& perch) { return read_record(perch / "info.json"); }

}  // namespace

std::optional<Pid> read_info_pid(const fs::path& perch) {
  auto info = read_info(perch);
  if (!info) {
    return std::nullopt;
  }
  // Any pid alternative other than uint32_t gives nullopt, as does an unreadable record.
  if (const auto* pid = std::get_if<std::uint32_t>(&info->pid)) {
    return *pid;
  }
  return std::nullopt;
}

std::optional<Pid> read_info_parent_pid(const fs::path& perch) {
  auto info = read_info(perch);
  // An unreadable record and a record without parent_pid both give nullopt.
  return info ? info->parent_pid : std::nullopt;
}

bool is_perch_online(std::string_view id) {
  std::error_code ec;
  // The id check and the ready marker come before the record is read; a missing ready file means
  // offline whatever the pid.
  if (!id_validate::is_plain_component(id) || !fs::exists(ready_file(id), ec)) {
    return false;
  }
  auto info = read_info(perch_dir(id));
  if (!info) {
    return false;
  }
  // A pid held as text cannot be probed, so it counts as online.
  if (const auto* pid = std::get_if<std::uint32_t>(&info->pid)) {
    return is_pid_alive(*pid);
  }
  return true;
}

bool is_perch_online_or_parent(std::string_view id) {
  std::error_code ec;
  if (!id_validate::is_plain_component(id) || !fs::exists(ready_file(id), ec)) {
    return false;
  }
  const fs::path dir = perch_dir(id);
  auto pid = read_info_pid(dir);
  // A record that cannot be read also gives no pid and counts as online here, unlike in
  // is_perch_online.
  if (!pid || is_pid_alive(*pid)) {
    return true;
  }
  auto parent = read_info_parent_pid(dir);
  // The parent is consulted only when the perch's own pid is dead.
  return parent && is_pid_alive(*parent);
}

bool is_perch_pid_alive(std::string_view id) {
  if (!id_validate::is_plain_component(id)) {
    return false;
  }
  auto pid = read_info_pid(perch_dir(id));
  return pid && is_pid_alive(*pid);
}

bool perch_info_exists(std::string_view id) {
  std::error_code ec;
  // Only existence is tested; the record is neither read nor parsed.
  return id_validate::is_plain_component(id) && fs::exists(info_json_path(id), ec);
}

bool is_worker_perch(std::string_view id) {
  // "foo-w12" finds "-w" at 3, and the rest "12" is all digits, so true. "-w1" has "-w" at 0, so
  // false. "a-wx-w1" gives the rest "x-w1", so false.
  const auto at = id.find("-w");
  if (at == std::string_view::npos || at == 0) {
    return false;
  }
  const auto rest = id.substr(at + 2);
  return !rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::pair<std::string, types::InfoJson>> enumerate_perches() {
  std::vector<std::pair<std::string, types::InfoJson>> perches;
  std::error_code ec;
  // vrelery_dir may stop the program; an open error after that returns an empty list.
  fs::directory_iterator it(vrelery_dir(), ec);
  if (ec) {
    return perches;
  }
  // An increment error ends the walk, and the perches collected so far are returned.
  for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) {
      break;
    }
    std::error_code type_ec;
    // is_directory follows links, so a link to a directory is listed; a status error counts as not
    // a directory.
    if (!it->is_directory(type_ec)) {
      continue;
    }
    auto info = read_info(it->path());
    const std::string name = it->path().filename().native();
    if (!info || !text::is_valid_utf8(name)) {
      continue;
    }
    perches.emplace_back(name, std::move(*info));
  }
  return perches;
}

void soft_stop_perch(const fs::path& perch) {
  std::error_code ec;
  // Each marker is removed on its own; a missing one, or any other error, is ignored.
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    fs::remove(perch / marker, ec);
  }
  // Files only (a link counts as one and goes itself, its target stays);
  // an inbox that is a link is not listed at all.
  (void)platform::files::remove_files_in(perch / "inbox", [](std::string_view name) {
    return fs::path(std::string(name)).extension() == ".msg";
  });
}

std::optional<Pid> claude_ancestor_pid() {
  // Without a process table there is no fallback, not even the direct parent.
  auto table = platform::process::process_table();
  if (!table) {
    return std::nullopt;
  }
  Pid current = platform::process::current_pid();
  std::set<Pid> visited;
  std::optional<Pid> first_parent;
  // Walks at most ten parent links upward from this process.
  for (int step = 0; step < 10; ++step) {
    // A pid seen twice means the table loops, so the walk stops.
    if (!visited.insert(current).second) {
      break;
    }
    auto entry = table->find(current);
    if (entry == table->end()) {
      break;
    }
    const Pid parent = entry->second.parent;
    // Parent 0 marks the top of the tree.
    if (parent == 0) {
      break;
    }
    // Recorded on the first step only, so the fallback is always this process's direct parent.
    if (!first_parent) {
      first_parent = parent;
    }
    auto parent_entry = table->find(parent);
    // Only parents are tested, never this process itself. For a chain of 500 (self), then 400
    // "bash", then 300 "claude.exe", the walk returns 300.
    if (parent_entry != table->end() && starts_with_lowercase_claude(parent_entry->second.exe_name)) {
      return parent;
    }
    current = parent;
  }
  return first_parent;
}

}  // namespace common::vrelery
