/*
 * Self-checks for the reminder module: which texts count as MSYS-mangled paths, parsing of time
 * specs, choosing the next pulse, firing due reminders into a perch's spool, draining a pulse
 * file, and round-tripping entries through write_back and load_with_mtime. File checks work inside
 * a ScratchDir, so each starts with no cache file. Checks that store into a spool keep the value
 * of selfcheck::read_process_state for their whole body and use a perch name from
 * selfcheck::unique_name. Relative specs are checked against two clock reads taken around the
 * parse.
 */
#include <filesystem>
#include <system_error>

#include "common/spool.hpp"
#include "common/vrelery.hpp"
#include "selfcheck/check.hpp"
#include "vrel/new_alarm.hpp"

namespace new_alarm_checks {

namespace {

namespace fs = std::filesystem;
using namespace vrel::new_alarm;
constexpr const char* kGroup = "vrel::new_alarm::tests";

// A perch name unique to this run, so the spool count read later sees only what this check stored.
std::string alarm_test_name(std::string_view base) { return selfcheck::unique_name(base); }

// Paths under the virtual roots /usr and /mingw64, and a drive written as /c/, count as mangled.
SELFCHECK(kGroup, rejects_msys_virtual_roots) {
  SC_ASSERT(is_msys_mangled("/usr/local/bin/foo"));
  SC_ASSERT(is_msys_mangled("/mingw64/bin/bar"));
  SC_ASSERT(is_msys_mangled("/c/Users/x"));
}

// Ordinary text and slash commands that still begin with one or two slashes are accepted; only the
// rewritten forms in the neighbouring checks are refused.
SELFCHECK(kGroup, accepts_normal_reminder_text) {
  SC_ASSERT(!is_msys_mangled("Check if CI pipeline finished"));
  SC_ASSERT(!is_msys_mangled("Review PR #42 before EOD"));
  SC_ASSERT(!is_msys_mangled("/qfl-plan-phase 19 --research"));
  SC_ASSERT(!is_msys_mangled("//qfl-plan-phase 19"));
}

// The Git "Program Files" prefix is refused on any drive letter, not only C:.
SELFCHECK(kGroup, rejects_program_files_git_prefix) {
  SC_ASSERT(is_msys_mangled("C:/Program Files/Git/qfl-plan-phase 19"));
  SC_ASSERT(is_msys_mangled("D:/Program Files/Git/foo"));
}

// A drive-rooted path ending in a command-like fragment is refused, including one that contains a
// colon.
SELFCHECK(kGroup, rejects_drive_rooted_with_slash_command_fragment) {
  SC_ASSERT(is_msys_mangled("C:/Users/me/qfl-audit-uat"));
  SC_ASSERT(is_msys_mangled("C:/tmp/zyk:live-foo"));
}

// Text without a known form is refused, and so is a "+" followed by no amount and unit.
SELFCHECK(kGroup, parse_time_spec_bad_returns_err) {
  SC_ASSERT_MSG(!parse_time_spec("bad").has_value(), "assertion failed: parse_time_spec(\"bad\").is_err()");
  SC_ASSERT_MSG(!parse_time_spec("+xyz").has_value(), "assertion failed: parse_time_spec(\"+xyz\").is_err()");
}

// The spec's due time lies within [before, after] shifted by the offset.
void check_relative(std::string_view spec, std::int64_t offset, std::string_view condition) {
  const std::int64_t before = now_secs();
  auto parsed = parse_time_spec(spec);
  if (!parsed) {
    SC_FAIL("{} gave an error: {}", spec, parsed.error());
  }
  const std::int64_t got = *parsed;
  const std::int64_t after = now_secs();
  SC_ASSERT_MSG(got >= before + offset && got <= after + offset, "assertion failed: {}", condition);
}

SELFCHECK(kGroup, parse_time_spec_relative_minutes) {
  // 30 minutes is 30 * 60 = 1800 seconds.
  check_relative("+30m", 1800, "got >= before + 1800 && got <= after + 1800");
}

SELFCHECK(kGroup, parse_time_spec_relative_hours_minutes) {
  // One hour and thirty minutes is 3600 + 1800 = 5400 seconds.
  check_relative("+1h30m", 5400, "got >= before + 5400 && got <= after + 5400");
}

// The entry at now - 10 is the smallest but already past, so it is skipped; now + 500 beats now +
// 9999.
SELFCHECK(kGroup, next_pulse_epoch_returns_minimum_future) {
  const std::int64_t now = now_secs();
  const std::vector<AlarmEntry> entries = {{now - 10, "past"}, {now + 500, "soon"}, {now + 9999, "later"}};
  SC_ASSERT_EQ(next_pulse_epoch(entries), std::optional<std::int64_t>(now + 500));
}

// An all-past list and an empty list both give nothing.
SELFCHECK(kGroup, next_pulse_epoch_none_when_all_expired) {
  const std::int64_t now = now_secs();
  const std::vector<AlarmEntry> entries = {{now - 10, "past1"}, {now - 5, "past2"}};
  SC_ASSERT_EQ(next_pulse_epoch(entries), std::optional<std::int64_t>());
  SC_ASSERT_EQ(next_pulse_epoch({}), std::optional<std::int64_t>());
}

// The entry at now - 60 fires and the one at now + 3600 stays, keeping its epoch and message.
SELFCHECK(kGroup, fire_expired_inline_splits_by_deadline) {
  auto held = selfcheck::read_process_state();
  const std::string perch = alarm_test_name("new-alarm-fire-test");
  const std::int64_t now = now_secs();
  const std::vector<AlarmEntry> entries = {{now - 60, "past"}, {now + 3600, "future"}};
  FireResult result = fire_expired_inline(entries, perch);
  SC_ASSERT_EQ(result.fired, std::size_t{1});
  SC_ASSERT_EQ(result.remaining.size(), std::size_t{1});
  SC_ASSERT_EQ(result.remaining[0].message, "future");
  SC_ASSERT_EQ(result.remaining[0].epoch, now + 3600);
  // value_or(-1) makes a failed count fail the comparison rather than pass it by accident.
  auto stored = common::spool::pending_count(perch, common::vrelery::vrelery_dir());
  SC_ASSERT_EQ_MSG(stored.value_or(-1), std::int64_t{1}, "the past reminder should be in the spool of {}", perch);
}

// An empty cache returns before touching the disk, so no file is created.
SELFCHECK(kGroup, drain_due_into_cache_empty_is_noop) {
  selfcheck::ScratchDir scratch;
  const fs::path pulse_file = scratch.path() / "noop.json";
  std::vector<AlarmEntry> cache;
  drain_due_into_cache(cache, "nobody", pulse_file);
  SC_ASSERT_MSG(cache.empty(), "assertion failed: cache.is_empty()");
  SC_ASSERT_MSG(!fs::exists(pulse_file), "assertion failed: !pulse_file.exists()");
}

// With no file yet, the entries of `cache` are drained: "fire-me", due 5 s ago, fires, and "stay",
// due in two hours, is kept.
SELFCHECK(kGroup, drain_due_into_cache_fires_and_persists_remaining) {
  auto held = selfcheck::read_process_state();
  selfcheck::ScratchDir scratch;
  const fs::path pulse_file = scratch.path() / "cache_drain.json";
  const std::string perch = alarm_test_name("new-alarm-drain-test");
  const std::int64_t now = now_secs();
  std::vector<AlarmEntry> cache = {{now - 5, "fire-me"}, {now + 7200, "stay"}};
  drain_due_into_cache(cache, perch, pulse_file);
  SC_ASSERT_EQ(cache.size(), std::size_t{1});
  SC_ASSERT_EQ(cache[0].message, "stay");
  // The file is rewritten before anything is stored, so afterwards it holds only the pending
  // entry.
  const std::string body = selfcheck::read_file(pulse_file);
  SC_ASSERT_MSG(body.find("stay") != std::string::npos, "assertion failed: body.contains(\"stay\")");
  SC_ASSERT_MSG(body.find("fire-me") == std::string::npos, "assertion failed: !body.contains(\"fire-me\")");
}

// An empty list is written as exactly "[]", with no spaces or newline.
SELFCHECK(kGroup, write_back_empty_vec_writes_bracket_pair) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "empty.json";
  write_back(path, {});
  SC_ASSERT_EQ(selfcheck::read_file(path), "[]");
}

// Fixed epochs; loading must return both entries in their written order, with an mtime because the
// file now exists.
SELFCHECK(kGroup, write_back_roundtrips_via_load_with_mtime) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "roundtrip.json";
  const std::vector<AlarmEntry> written = {{1700000000, "first"}, {1700000100, "second"}};
  write_back(path, written);
  auto [entries, mtime] = load_with_mtime(path);
  SC_ASSERT_EQ(entries.size(), std::size_t{2});
  SC_ASSERT_EQ(entries[0].epoch, 1700000000);
  SC_ASSERT_EQ(entries[0].message, "first");
  SC_ASSERT_EQ(entries[1].epoch, 1700000100);
  SC_ASSERT_EQ(entries[1].message, "second");
  SC_ASSERT_MSG(mtime.has_value(), "assertion failed: mtime.is_some()");
}

// A missing file gives neither entries nor an mtime, and no error.
SELFCHECK(kGroup, load_with_mtime_missing_file_returns_empty) {
  selfcheck::ScratchDir scratch;
  auto [entries, mtime] = load_with_mtime(scratch.path() / "does_not_exist.json");
  SC_ASSERT_MSG(entries.empty(), "assertion failed: entries.is_empty()");
  SC_ASSERT_MSG(!mtime.has_value(), "assertion failed: mtime.is_none()");
}

// Words are joined with a single space; no message file is given.
SELFCHECK(kGroup, resolve_body_prefers_positional_over_file) {
  auto body = resolve_body({"hello", "world"}, std::nullopt);
  if (!body) {
    SC_FAIL("resolve_body failed: {}", body.error());
  }
  SC_ASSERT_EQ(*body, "hello world");
}

SELFCHECK(kGroup, resolve_body_uses_file_when_positional_empty) {
  // A unique name keeps two runs of the program from sharing the file.
  const fs::path path = selfcheck::temp_dir() / (selfcheck::unique_name("new_alarm_test_body") + ".txt");
  // The trailing newline written here must be cut from the body.
  selfcheck::write_file(path, "from file\n");
  auto body = resolve_body({}, path);
  // The error_code overload keeps a failed removal from throwing, and removing before checking the
  // result means a failing check still leaves no file behind.
  std::error_code ec;
  fs::remove(path, ec);
  if (!body) {
    SC_FAIL("resolve_body failed: {}", body.error());
  }
  SC_ASSERT_EQ(*body, "from file");
}

}  // namespace

}  // namespace new_alarm_checks
