// Reminders beyond the check table: time specs with their exact texts, the
// MSYS test, body resolution, the cache reader and writer, and draining.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "common/spool.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"
#include "vrel/new_alarm.hpp"

namespace new_alarm_test {

namespace {

namespace fs = std::filesystem;
using namespace vrel::new_alarm;

// Builds the exact refusal text for a spec that starts with '+' but matches no relative form, so
// each table row states its expected message once and a change in wording shows in every such row.
std::string unrecognized_relative(std::string_view spec) {
  return "unrecognized time spec '" + std::string(spec) + "': expected +Nm, +Nh, or +NhMm";
}

// Refusal text for a spec that is neither relative nor an accepted ISO-8601 form; as the table
// shows, it also covers ' +30m' and the empty spec, which never get the relative message.
std::string unrecognized_absolute(std::string_view spec) {
  return "unrecognized time spec '" + std::string(spec) +
         "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";
}

// Sets TZ for the test and puts the earlier value back.
class TimeZone {
 public:
  // Saves the raw TZ before changing it, so later tests see the zone they had before this guard.
  explicit TimeZone(std::optional<std::string_view> tz) : saved_(platform::env::get_raw("TZ")) {
    platform::env::set_time_zone(tz);
  }
  ~TimeZone() {
    platform::env::set_time_zone(saved_ ? std::optional<std::string_view>(*saved_) : std::nullopt);
  }

 private:
  // nullopt means TZ was unset when the guard was built, and the destructor then puts it back as
  // unset rather than as an empty value.
  std::optional<std::string> saved_;
};

// Relative specs are measured against the clock read inside parse_time_spec, so each result must
// fall between the clock read just before and just after, plus the offset. Signs inside parts are
// taken: '+-5m' is -300, '+1h-30m' is 7200 - 1800 = 1800, and '++5m' is 300.
TEST(NewAlarmTimeSpec, RelativeOffsetsFromNow) {
  const struct {
    const char* spec;
    std::int64_t offset;
  } cases[] = {{"+30m", 1800}, {"+2h", 7200},   {"+1h30m", 5400}, {"+90m", 5400},
               {"+0m", 0},     {"+-5m", -300}, {"+1h-30m", 1800}, {"++5m", 300}};
  for (const auto& c : cases) {
    const std::int64_t before = now_secs();
    auto got = parse_time_spec(c.spec);
    const std::int64_t after = now_secs();
    // ASSERT rather than EXPECT, so an error result is never dereferenced by the bound checks
    // below.
    ASSERT_TRUE(got.has_value()) << c.spec << ": " << got.error();
    EXPECT_GE(*got, before + c.offset) << c.spec;
    EXPECT_LE(*got, after + c.offset) << c.spec;
  }
}

// Exact texts matter: the hour part is judged first, so '+xh5' fails on hours and quotes
// everything after '+'. A spec with no h or m suffix, or an uppercase M, gets the generic relative
// message. Wall-clock forms must be zero-padded, in range, calendar-valid, with a 'T', and with no
// fraction or trailing space when no offset follows.
TEST(NewAlarmTimeSpec, RefusalTexts) {
  const struct {
    const char* spec;
    std::string expected;
  } cases[] = {
      {"+1h30", unrecognized_relative("+1h30")},
      {"+30", unrecognized_relative("+30")},
      {"+xyz", unrecognized_relative("+xyz")},
      {"+30M", unrecognized_relative("+30M")},
      {"+", unrecognized_relative("+")},
      {"+xh", "invalid hours in 'xh'"},
      {"+xh5", "invalid hours in 'xh5'"},
      {"+1.5h", "invalid hours in '1.5h'"},
      {"+h", "invalid hours in 'h'"},
      {"+1hxm", "invalid minutes in '1hxm'"},
      {"+m", "invalid minutes in 'm'"},
      {"+ 30m", "invalid minutes in ' 30m'"},
      {"+30 m", "invalid minutes in '30 m'"},
      {"+0x10m", "invalid minutes in '0x10m'"},
      {"+-m", "invalid minutes in '-m'"},
      {"bad", unrecognized_absolute("bad")},
      {" +30m", unrecognized_absolute(" +30m")},
      {"", unrecognized_absolute("")},
      {"2026-02-30T10:00:00", unrecognized_absolute("2026-02-30T10:00:00")},
      {"2026-03-29T24:00:00", unrecognized_absolute("2026-03-29T24:00:00")},
      {"2026-3-29T15:30:00", unrecognized_absolute("2026-3-29T15:30:00")},
      {"2026-03-29T15:30:00.5", unrecognized_absolute("2026-03-29T15:30:00.5")},
      {"2026-03-29T15:30:00 ", unrecognized_absolute("2026-03-29T15:30:00 ")},
      {"2026-03-29 15:30", unrecognized_absolute("2026-03-29 15:30")},
  };
  for (const auto& c : cases) {
    auto got = parse_time_spec(c.spec);
    ASSERT_FALSE(got.has_value()) << c.spec;
    EXPECT_EQ(got.error(), c.expected) << c.spec;
  }
}

// Offsets are checked in 64-bit seconds: 2562047788015216 hours times 3600 passes INT64_MAX
// (9223372036854775807) while 2562047788015215 hours, at 9223372036854774000, fits; adding 59
// minutes (3540 s) to that overflows and is reported against the minutes. 153722867280912931
// minutes times 60 overflows on its own.
TEST(NewAlarmTimeSpec, OffsetsThatDoNotFitAreRefused) {
  const struct {
    const char* spec;
    std::string expected;
  } cases[] = {
      {"+2562047788015216h", "invalid hours in '2562047788015216h'"},
      {"+99999999999999999999h", "invalid hours in '99999999999999999999h'"},
      {"+153722867280912931m", "invalid minutes in '153722867280912931m'"},
      {"+2562047788015215h59m", "invalid minutes in '2562047788015215h59m'"},
      // Fits on its own, not once now is added.
      {"+153722867280912930m", "invalid minutes in '153722867280912930m'"},
  };
  for (const auto& c : cases) {
    auto got = parse_time_spec(c.spec);
    ASSERT_FALSE(got.has_value()) << c.spec;
    EXPECT_EQ(got.error(), c.expected) << c.spec;
  }
  // The smallest integer reads; its offset fits only in minutes.
  EXPECT_EQ(parse_relative_secs("-9223372036854775808h").error(), "invalid hours in '-9223372036854775808h'");
  // parse_relative_secs adds no clock, so -153722867280912930 minutes gives exactly
  // -153722867280912930 * 60 = -9223372036854775800, just above INT64_MIN.
  EXPECT_EQ(parse_relative_secs("-153722867280912930m"), -9223372036854775800);
}

// An explicit offset decides the instant whatever TZ says: '+02:00' subtracts 7200 from the Z
// result (1774798200 - 7200 = 1774791000), '-00:30' adds 1800 (1774800000), and the '.999'
// fraction is dropped rather than rounded up.
TEST(NewAlarmTimeSpec, Rfc3339IgnoresTheLocalZone) {
  TimeZone zone("PST8PDT,M3.2.0,M11.1.0");
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00Z"), 1774798200);
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00+02:00"), 1774791000);
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00.999-00:30"), 1774800000);
}

// Without an offset the text is read in TZ; at UTC-7, 15:30 local is 1774798200 + 25200 =
// 1774823400.
TEST(NewAlarmTimeSpec, WallClockInTheLocalZone) {
  TimeZone zone("PST8PDT,M3.2.0,M11.1.0");
  // Summer time (UTC-7) and winter time (UTC-8).
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00"), 1774823400);
  EXPECT_EQ(parse_time_spec("2026-01-15T12:00:00"), 1768507200);
  // Just outside the skipped and the repeated hour.
  EXPECT_EQ(parse_time_spec("2026-03-08T01:59:59"), 1772963999);
  EXPECT_EQ(parse_time_spec("2026-03-08T03:00:00"), 1772964000);
  EXPECT_EQ(parse_time_spec("2026-11-01T02:00:00"), 1793527200);
  // Inside them.
  for (const char* spec : {"2026-03-08T02:00:00", "2026-03-08T02:30:00", "2026-11-01T01:00:00",
                           "2026-11-01T01:30:00", "2026-11-01T01:59:59"}) {
    // Times in the skipped hour and in the repeated hour are both refused, with one shared
    // message, instead of being mapped to a guessed instant.
    auto got = parse_time_spec(spec);
    // The streamed value is evaluated only when the assertion fails, that is, only when a value
    // exists to print.
    ASSERT_FALSE(got.has_value()) << spec << " gave " << *got;
    EXPECT_EQ(got.error(), "ambiguous local datetime '" + std::string(spec) + "'");
  }
}

// In UTC the plain text equals the Z form; instants before 1970 come out negative (-1 for the last
// second of 1969), and 29 February of a leap year is accepted.
TEST(NewAlarmTimeSpec, WallClockInUtc) {
  TimeZone zone("UTC0");
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00"), 1774798200);
  EXPECT_EQ(parse_time_spec("1969-12-31T23:59:59"), -1);
  EXPECT_EQ(parse_time_spec("2024-02-29T00:00:00"), 1709164800);
}

// Leading spaces or tabs before a path still let it count as mangled, while an empty string or a
// bare drive gives false.
TEST(NewAlarmMsys, Table) {
  const struct {
    const char* text;
    bool mangled;
  } cases[] = {
      {"  /usr/bin", true},        {"C:/x/claude", true},
      {"C:/claude", false},        {"/usr", false},
      {"c:/program files/git/x", false}, {"C:/X/QFL-plan", true},
      {"C:/X/ZYK:live", true},     {"\t/mingw32/x", true},
      {"/d/work", true},           {"/e/work", false},
      {"C:/Users/me/notes", false}, {"C:", false},
      {"", false},                 {"1:/qfl-x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_msys_mangled(c.text), c.mangled) << '"' << c.text << '"';
  }
}

// Writes `text` to a file in a scratch directory and resolves the body from it.
std::expected<std::string, std::string> body_from_file(const std::vector<std::string>& args,
                                                       std::string_view text, fs::path* path_out = nullptr) {
  // The scratch directory is removed when this function returns, after resolve_body has already
  // read the file.
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "body.txt";
  selfcheck::write_file(path, text);
  // The path is handed back so refusal texts, which quote it, can be compared in full.
  if (path_out) {
    *path_out = path;
  }
  return resolve_body(args, path);
}

// Words take priority over the file: the given path is never opened, and the words are joined with
// single spaces without trimming, so an empty first word leaves a leading space.
TEST(NewAlarmBody, WordsWinAndStayUntrimmed) {
  EXPECT_EQ(resolve_body({"", "x"}, std::nullopt), " x");
  EXPECT_EQ(resolve_body({"a ", "b"}, fs::path("/nonexistent/never-read")), "a  b");
}

TEST(NewAlarmBody, FileTrailingLineEndsCutBlanksKept) {
  // A words list of only whitespace is not a body, so the file is used. Only trailing CR and LF
  // are cut; other trailing blanks and any leading line ends stay.
  EXPECT_EQ(body_from_file({"  "}, "from file"), "from file");
  EXPECT_EQ(body_from_file({}, "a\r\n\n"), "a");
  EXPECT_EQ(body_from_file({}, "   "), "   ");
  EXPECT_EQ(body_from_file({}, "a \t\n"), "a \t");
  EXPECT_EQ(body_from_file({}, "\nline one\r\nline two\n"), "\nline one\r\nline two");
}

// A file holding only line ends is empty once they are cut, and is refused like a zero-byte file;
// read and UTF-8 failures append the underlying error text after the path.
TEST(NewAlarmBody, EmptyOrUnreadableFileRefused) {
  fs::path path;
  auto got = body_from_file({}, "\n", &path);
  EXPECT_EQ(got.error(), "NEW-ALARM-INVALID: message file " + path.string() + " is empty");
  got = body_from_file({}, "", &path);
  EXPECT_EQ(got.error(), "NEW-ALARM-INVALID: message file " + path.string() + " is empty");

  got = resolve_body({}, fs::path("/nonexistent-dir/body.txt"));
  EXPECT_EQ(got.error(),
            "NEW-ALARM-INVALID: cannot read message file /nonexistent-dir/body.txt: No such file or directory");
  got = body_from_file({}, "\xff\xfe", &path);
  EXPECT_EQ(got.error(), "NEW-ALARM-INVALID: cannot read message file " + path.string() +
                             ": stream did not contain valid UTF-8");
}

// Feeds `input` to standard input while resolving a body without words or file.
std::expected<std::string, std::string> body_from_stdin(std::string_view input) {
  // The write end is closed before the read, so resolve_body sees end of input right after
  // `input`; these short inputs fit in the pipe buffer, so the write returns before any reader
  // exists.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  // The real standard input is kept in `saved` and put back afterwards, so later tests still read
  // the original descriptor.
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  // A single-space word is not a body, which sends resolve_body on to standard input.
  auto body = resolve_body({" "}, std::nullopt);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return body;
}

TEST(NewAlarmBody, StandardInputLast) {
  // A trailing CRLF is cut; input that is empty after cutting gives the usage message, and a lone
  // UTF-8 lead byte is a read failure.
  EXPECT_EQ(body_from_stdin("piped body\r\n"), "piped body");
  EXPECT_EQ(body_from_stdin("\n\n").error(),
            "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on "
            "stdin.");
  EXPECT_EQ(body_from_stdin("\xc3").error(), "NEW-ALARM-INVALID: stdin read failed: stream did not contain valid UTF-8");
}

// Loads a cache file holding `text`.
LoadedCache load_text(std::string_view text) {
  // ScratchDir removes the file on return; the result is built before that.
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "cache.json";
  selfcheck::write_file(path, text);
  return load_with_mtime(path);
}

// A file that is not a JSON array, has text after it, or holds invalid UTF-8 loads as no entries,
// yet its modification time is still reported.
TEST(NewAlarmCache, MalformedFilesLoadEmptyWithTime) {
  for (std::string_view text : {"{}", "[1, 2]", "", "[", "null", "\"[]\"", "[{\"epoch\":1,\"message\":\"a\"}] x",
                                "[{\"epoch\":1,\"message\":\"\xff\"}]"}) {
    auto loaded = load_text(text);
    EXPECT_TRUE(loaded.entries.empty()) << text;
    EXPECT_TRUE(loaded.mtime.has_value()) << text;
  }
}

// Elements are judged one by one: epoch must be a JSON integer that fits in int64 and message must
// be a string. Floats such as 1.0 or 1e3, string epochs, 9223372036854775808 and missing keys drop
// only that element. Extra keys and key order do not matter, and kept entries stay in file order.
TEST(NewAlarmCache, OnlyWellFormedElementsBecomeEntries) {
  auto loaded = load_text(R"([{"epoch": 5, "message": "a"}, {"epoch": 1.0, "message": "b"},
      {"epoch": 7}, {"message": "c"}, 3, "text", {"epoch": 1e3, "message": "d"},
      {"epoch": "8", "message": "e"}, {"epoch": 9, "message": 9},
      {"epoch": 9223372036854775808, "message": "too big"},
      {"epoch": -20, "message": "negative", "extra": true},
      {"message": "reordered", "epoch": 9223372036854775807}])");
  const std::vector<AlarmEntry> expected = {
      {5, "a"}, {-20, "negative"}, {9223372036854775807, "reordered"}};
  EXPECT_EQ(loaded.entries, expected);
}

// The writer uses two-space indentation, JSON escapes for quotes and newlines, and no trailing
// newline; an empty list is written as "[]". No '.tmp' sibling remains afterwards.
TEST(NewAlarmCache, WrittenInThePrettyForm) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "pulses.json";
  write_back(path, {{1700000000, "first"}, {1700000100, "second \"quoted\"\n"}});
  EXPECT_EQ(selfcheck::read_file(path),
            "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n  {\n"
            "    \"epoch\": 1700000100,\n    \"message\": \"second \\\"quoted\\\"\\n\"\n  }\n]");
  EXPECT_FALSE(fs::exists(scratch.path() / "pulses.json.tmp"));
  write_back(path, {});
  EXPECT_EQ(selfcheck::read_file(path), "[]");
}

TEST(NewAlarmCache, MissingDirectoryWritesNothing) {
  selfcheck::ScratchDir scratch;
  // write_back creates no missing parent directory, so nothing appears at all.
  write_back(scratch.path() / "missing" / "pulses.json", {{1, "x"}});
  EXPECT_FALSE(fs::exists(scratch.path() / "missing"));
}

// A FIFO in the place of the cache: loading, adding and draining each return
// at once instead of waiting for a writer (while holding the cache's turn).
// Each runs in a child left running past its deadline, as a user's stuck
// call would be, so that the add made after a plain file has replaced the
// FIFO finds the turn free and stores its reminder.
TEST(NewAlarmCache, FifoInItsPlaceHoldsNoCall) {
  selfcheck::ScratchHome home;
  const fs::path path = home.path() / "perch.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  using Clock = std::chrono::steady_clock;
  using test_child::Child;
  // Every call is quick; the bound is for a loaded, instrumented machine.
  constexpr auto kBound = std::chrono::seconds(20);
  // Reduces an add result to one word so it can come back from the child as a string.
  const auto stored = [](const platform::IoResult<void>& added) {
    return std::string(added ? "stored" : "refused");
  };
  // Each Child runs its lambda on its own; result_by yields nullopt when no result arrives by the
  // deadline, shown as '<hung>'.
  Child load([&] { return std::to_string(load_with_mtime(path).entries.size()) + " entries"; });
  Child add([&] { return stored(add_to_cache(path, {1, "while a FIFO"})); });
  Child drain([&] {
    std::vector<AlarmEntry> cache = {{1, "due"}};
    drain_due_into_cache(cache, "fifo-cache-nobody", path);
    return std::to_string(cache.size()) + " pending";
  });
  const auto deadline = Clock::now() + kBound;
  // KeepRunning leaves a late child alive, as a stuck user call would stay; those children are
  // killed at the end.
  const auto keep = Child::AtDeadline::KeepRunning;
  EXPECT_EQ(load.result_by(deadline, keep).value_or("<hung>"), "0 entries");
  EXPECT_EQ(add.result_by(deadline, keep).value_or("<hung>"), "refused");
  // The file could not be read: nothing fired, the caller's list stands.
  EXPECT_EQ(drain.result_by(deadline, keep).value_or("<hung>"), "1 pending");
  // None of the three calls replaced or removed the FIFO.
  EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::fifo);

  const fs::path plain = home.path() / "plain.json";
  selfcheck::write_file(plain, "[]");
  // rename puts the plain file over the FIFO in one step, so the path never lacks a file.
  fs::rename(plain, path);
  Child next([&] { return stored(add_to_cache(path, {2, "after"})); });
  // This add succeeds only if the earlier children do not hold the cache's turn.
  EXPECT_EQ(next.result_by(Clock::now() + kBound).value_or("<hung>"), "stored");
  // The add wrote into the plain '[]' file, leaving exactly one entry.
  EXPECT_EQ(load_with_mtime(path).entries, (std::vector<AlarmEntry>{{2, "after"}}));
  // The first three children may still be running; SIGKILL ends them before the scratch home is
  // removed.
  for (Child* child : {&load, &add, &drain}) child->kill(SIGKILL);
}

// With nothing due, drain rewrites neither the content nor the modification time of the file; both
// are compared before and after.
TEST(NewAlarmDrain, AllAheadLeavesTheFileByteForByte) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "ahead.json";
  const std::string original = R"([{"epoch":99999999999,"message":"later"}])";
  selfcheck::write_file(path, original);
  const auto mtime_before = fs::last_write_time(path);
  const std::int64_t now = now_secs();
  // The file is the truth: the list ends as the entries the file holds.
  std::vector<AlarmEntry> cache = {{now + 60, "soon"}, {now + 3600, "later"}};
  drain_due_into_cache(cache, "nobody-should-fire", path);
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{99999999999, "later"}}));
  EXPECT_EQ(selfcheck::read_file(path), original);
  EXPECT_EQ(fs::last_write_time(path), mtime_before);
}

// next_pulse_epoch returns the earliest epoch strictly after now, whatever the list order; an
// entry at exactly now counts as due, not as next.
TEST(NewAlarmDrain, DueNowIsNotFuture) {
  const std::int64_t now = now_secs();
  EXPECT_EQ(next_pulse_epoch({{now, "now"}}), std::nullopt);
  EXPECT_EQ(next_pulse_epoch({{now + 100, "b"}, {now + 50, "a"}, {now, "c"}}), now + 50);
}

}  // namespace

namespace {

// A private state root, ZYK_TRACE noted, TZ fixed.
class NewAlarmFiring : public ::testing::Test {
 protected:
  // Declared first, so destroyed last: ZYK_HOME and ZYK_TRACE come back after the zone guard and
  // the scratch root are gone.
  selfcheck::EnvGuard guard_{"ZYK_HOME", "ZYK_TRACE"};
  selfcheck::ScratchDir scratch_;
  // A fixed zone makes the target in fired messages predictable: epoch 1774798200 prints as 08:30
  // at -07:00.
  TimeZone zone_{"PST8PDT,M3.2.0,M11.1.0"};

  // Each test starts with tracing off, since tracing changes what goes to stderr.
  void SetUp() override {
    platform::env::set("ZYK_HOME", scratch_.path().native());
    platform::env::unset("ZYK_TRACE");
  }

  // Collects every message spooled for `perch`; a failed drain is recorded as a test failure and
  // gives an empty list, so callers' size checks fail rather than crash.
  static std::vector<std::string> drained(std::string_view perch) {
    auto texts = common::spool::drain_all(perch, common::vrelery::vrelery_dir());
    EXPECT_TRUE(texts.has_value());
    return texts ? *texts : std::vector<std::string>{};
  }
};

TEST_F(NewAlarmFiring, StoresTheTimedPulseFromThePerchItself) {
  platform::console::Capture capture;
  fire_alarm({1774798200, "ping"}, "alarm-perch");
  EXPECT_EQ(capture.combined(), "");
  auto texts = drained("alarm-perch");
  ASSERT_EQ(texts.size(), 1u);
  // The message starts with the reply header naming the perch, then the target in local time with
  // its offset.
  const std::string head = "__REPLY_TO__:alarm-perch\nTIMED PULSE (target=2026-03-29T08:30:00-07:00; fired=";
  EXPECT_TRUE(texts[0].starts_with(head)) << texts[0];
  EXPECT_TRUE(texts[0].ends_with("): ping")) << texts[0];
  // fired: "YYYY-MM-DDTHH:MM:SS-0X:00" in this zone
  const std::string fired = texts[0].substr(head.size(), texts[0].size() - head.size() - 7);
  EXPECT_EQ(fired.size(), 25u) << fired;
  EXPECT_TRUE(fired.ends_with("-07:00") || fired.ends_with("-08:00")) << fired;
  // Firing also leaves the '.has-messages' marker in the perch directory.
  EXPECT_TRUE(fs::exists(common::vrelery::perch_dir("alarm-perch") / ".has-messages"));
}

TEST_F(NewAlarmFiring, TraceLinesOnlyWhileTracing) {
  platform::env::set("ZYK_TRACE", "1");
  platform::console::Capture capture;
  // With ZYK_TRACE set, firing writes two trace lines to stderr and nothing to stdout.
  fire_alarm({1774798200, "ping"}, "traced");
  EXPECT_EQ(capture.err_text(),
            "[FIRE] epoch=1774798200 target=2026-03-29T08:30:00-07:00 message=ping\n"
            "[FIRE] spooled to traced\n");
  EXPECT_EQ(capture.out_text(), "");
}

TEST_F(NewAlarmFiring, FailedStoreIsReportedAndTheReminderStillLeaves) {
  // A file where the perch directory should be.
  selfcheck::write_file(common::vrelery::vrelery_dir() / "blocked", "");
  platform::console::Capture capture;
  const std::int64_t now = now_secs();
  // A due entry whose store fails still counts as fired and is left out of remaining; only the
  // future entry stays, and the failure is reported on exactly one stderr line.
  FireResult result = fire_expired_inline({{now - 1, "lost"}, {now + 600, "kept"}}, "blocked");
  EXPECT_EQ(result.fired, 1u);
  EXPECT_EQ(result.remaining, (std::vector<AlarmEntry>{{now + 600, "kept"}}));
  EXPECT_TRUE(capture.err_text().starts_with("[FIRE-ERROR] spool write failed for blocked: "))
      << capture.err_text();
  EXPECT_TRUE(capture.err_text().ends_with("\n"));
  EXPECT_EQ(std::count(capture.err_text().begin(), capture.err_text().end(), '\n'), 1);
}

TEST_F(NewAlarmFiring, DrainTraceAndRewrite) {
  platform::env::set("ZYK_TRACE", "1");
  const fs::path path = scratch_.path() / "drain.json";
  {
    platform::console::Capture capture;
    std::vector<AlarmEntry> empty;
    // An empty list returns early after two trace lines.
    drain_due_into_cache(empty, "drained", path);
    EXPECT_EQ(capture.err_text(),
              "[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n");
  }
  const std::int64_t now = now_secs();
  // Entries at now - 5 and at exactly now are due; now + 100 is not.
  std::vector<AlarmEntry> cache = {{now - 5, "say \"hi\"\n"}, {now + 100, "later"}, {now, "now"}};
  platform::console::Capture capture;
  drain_due_into_cache(cache, "drained", path);
  EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 100, "later"}}));
  const std::string& err = capture.err_text();
  EXPECT_TRUE(err.starts_with("[DRAIN-DEBUG] called with 3 entries\n[DRAIN-DEBUG] now_secs()=")) << err;
  // The trace lists every entry in the order given, with its message escaped.
  EXPECT_NE(err.find(fmt::format(", entries: [({}, \"say \\\"hi\\\"\\n\"), ({}, \"later\"), ({}, \"now\")]\n",
                                 now - 5, now + 100, now)),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("[DRAIN-DEBUG] fired=2, remaining=1\n")) << err;
  // The file is rewritten to hold only the remaining entry, and both due messages were spooled to
  // the perch.
  EXPECT_EQ(load_with_mtime(path).entries, cache);
  EXPECT_EQ(drained("drained").size(), 2u);
}

}  // namespace

}  // namespace new_alarm_test
