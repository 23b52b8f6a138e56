// The agent history beyond the check table: the reader's tolerance, the exact
// written text, and bumps over damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/agent_ids.hpp"
#include "platform/console.hpp"
#include "selfcheck/check.hpp"

namespace agent_ids_test {

namespace {

namespace fs = std::filesystem;
using namespace common::agent_ids;

// Stands for the file's modification time in an expected entry.
constexpr const char* kMtime = "<mtime>";
// The modification time the fixtures get, and its stamp.
constexpr std::int64_t kFixtureEpoch = 1614834367;
// The stamp file_mtime_iso must give for kFixtureEpoch; expected entries holding kMtime are
// rewritten to this text before comparison.
constexpr const char* kFixtureStamp = "2021-03-04T05:06:07Z";

void set_mtime(const fs::path& path, std::int64_t epoch) {
  // Seconds go through sys_seconds and file_clock::from_sys, so the file time matches the Unix
  // count, including the negative count used below for a time before 1970.
  auto at = std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{epoch}});
  fs::last_write_time(path, at);
}

// One read_from fixture: the file text, and the ids, last_used and version the reader must produce
// from it, with entries in file order and duplicates kept.
struct ReadCase {
  const char* name;
  std::string text;
  std::vector<AgentEntry> ids;
  std::string last_used;
  std::uint32_t version;
};

// The cases pin the reader's rules. An object entry needs a non-empty text id, while a bare text
// entry is kept, even an empty one. A missing, empty or non-text last_active takes the file's
// time. A version that is not a non-negative whole number fitting 32 bits reads as 1, and a larger
// valid one such as 7 is kept. An ids value that is not an array, or a last_used that is not text,
// reads as empty.
TEST(AgentIdsRead, ToleratesEveryLayout) {
  const std::vector<ReadCase> cases = {
      {"empty v1", R"({"ids":[],"last_used":""})", {}, "", 1},
      {"v1 bare texts", R"({"ids":["zorvel","kembrin"],"last_used":"zorvel"})",
       {{"zorvel", kMtime}, {"kembrin", kMtime}}, "zorvel", 1},
      {"missing or empty last_active",
       R"({"version":2,"ids":[{"id":"a"},{"id":"b","last_active":""},{"id":"c","last_active":5},)"
       R"({"id":"d","last_active":"2026-01-01T00:00:00Z"}],"last_used":"d"})",
       {{"a", kMtime}, {"b", kMtime}, {"c", kMtime}, {"d", "2026-01-01T00:00:00Z"}}, "d", 2},
      {"dropped elements",
       R"({"version":2,"ids":[{"last_active":"x"},{"id":""},{"id":5},3,null,true,[],{"id":"kept"},""]})",
       {{"kept", kMtime}, {"", kMtime}}, "", 2},
      {"same id twice",
       R"({"version":2,"ids":[{"id":"a","last_active":"2020-01-01T00:00:00Z"},)"
       R"({"id":"a","last_active":"2020-02-02T00:00:00Z"}],"last_used":"a"})",
       {{"a", "2020-01-01T00:00:00Z"}, {"a", "2020-02-02T00:00:00Z"}}, "a", 2},
      {"not an object", R"(["zorvel"])", {}, "", 1},
      {"negative version", R"({"version":-2})", {}, "", 1},
      {"float version", R"({"version":2.0})", {}, "", 1},
      {"text version", R"({"version":"2"})", {}, "", 1},
      {"version beyond 32 bits", R"({"version":4294967298})", {}, "", 1},
      {"later version kept", R"({"version":7,"last_used":"x"})", {}, "x", 7},
      {"ids not an array", R"({"version":2,"ids":{"id":"a"},"last_used":3})", {}, "", 2},
  };
  selfcheck::ScratchDir scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = scratch.path() / "agents.json";
    selfcheck::write_file(path, c.text);
    // Every fixture gets the same modification time, so each backfilled entry has one known stamp.
    set_mtime(path, kFixtureEpoch);
    // Collects standard error, so the check below can demand silence for every layout, including
    // tolerated damage.
    platform::console::Capture capture;
    AgentIdsState state = read_from(path);
    std::vector<AgentEntry> expected = c.ids;
    for (auto& entry : expected) {
      if (entry.last_active == kMtime) entry.last_active = kFixtureStamp;
    }
    EXPECT_EQ(state.ids, expected);
    EXPECT_EQ(state.last_used, c.last_used);
    EXPECT_EQ(state.version, c.version);
    EXPECT_EQ(capture.err_text(), "");
  }
}

// A file that is not UTF-8, a directory and a missing path all read as the default state, with
// nothing written to standard error.
TEST(AgentIdsRead, UnreadableReadsEmptySilently) {
  selfcheck::ScratchDir scratch;
  const fs::path not_utf8 = scratch.path() / "bytes.json";
  selfcheck::write_file(not_utf8, "{\"ids\":[\"a\xff\"]}");
  platform::console::Capture capture;
  for (const fs::path& path : {not_utf8, scratch.path(), scratch.path() / "missing.json"}) {
    EXPECT_EQ(read_from(path), AgentIdsState{}) << path;
  }
  EXPECT_EQ(capture.err_text(), "");
}

// Invalid JSON is the one read failure that is reported: exactly one line naming the path, then
// the parse message, ending in treating as empty.
TEST(AgentIdsRead, MalformedReportsOneLine) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "bad.json";
  selfcheck::write_file(path, "{not valid json");
  platform::console::Capture capture;
  EXPECT_EQ(read_from(path), AgentIdsState{});
  const std::string& line = capture.err_text();
  EXPECT_TRUE(line.starts_with("[agent_ids] malformed JSON at " + path.string() + ": ")) << line;
  EXPECT_TRUE(line.ends_with(" \u2014 treating as empty\n")) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(AgentIdsRead, BackfillTimeOfFile) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "f";
  selfcheck::write_file(path, "");
  set_mtime(path, kFixtureEpoch);
  EXPECT_EQ(file_mtime_iso(path), kFixtureStamp);
  // A time before 1970 is clamped to the epoch stamp rather than printed as negative, and a
  // missing file gets the same stamp.
  set_mtime(path, -86400);
  EXPECT_EQ(file_mtime_iso(path), "1970-01-01T00:00:00Z");
  EXPECT_EQ(file_mtime_iso(scratch.path() / "missing"), "1970-01-01T00:00:00Z");
}

// Times past the last nanosecond a 64-bit count holds (2262-04-11T23:47:16Z).
TEST(AgentIdsRead, BackfillTimeBeyond2262) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "f";
  selfcheck::write_file(path, "");
  for (auto [epoch, stamp] : {std::pair{std::int64_t{9223372037}, "2262-04-11T23:47:17Z"},
                              std::pair{std::int64_t{10413792000}, "2300-01-01T00:00:00Z"}}) {
    // The seconds are set with utimensat directly, so the check does not depend on a chrono clock
    // reaching these times.
    const timespec times[2] = {{epoch, 0}, {epoch, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A file system that cannot store such a time stops the case here, before file_mtime_iso is
    // judged.
    ASSERT_EQ(st.st_mtim.tv_sec, epoch) << "the file system does not hold " << stamp;
    EXPECT_EQ(file_mtime_iso(path), stamp);
  }
}

TEST(AgentIdsWrite, ExactText) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / ".claude" / "LIVE_AGENT_IDS.json";
  // The .claude directory does not exist yet, so write_to must create the parent. The state holds
  // version 1, yet the expected text says 2.
  ASSERT_TRUE(write_to(path, {{{"zorvel", "2026-05-10T14:32:00Z"}}, "zorvel", 1}).has_value());
  EXPECT_EQ(selfcheck::read_file(path),
            "{\n"
            "  \"version\": 2,\n"
            "  \"ids\": [\n"
            "    {\n"
            "      \"id\": \"zorvel\",\n"
            "      \"last_active\": \"2026-05-10T14:32:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"last_used\": \"zorvel\"\n"
            "}");
  // No temporary file is left beside the target after a successful write.
  EXPECT_FALSE(fs::exists(path.parent_path() / "LIVE_AGENT_IDS.json.tmp"));
  // The default state serializes with an empty ids array and an empty last_used; neither text ends
  // in a newline.
  EXPECT_EQ(to_text({}), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

TEST(AgentIdsWrite, ParentThatIsAFileFails) {
  selfcheck::ScratchDir scratch;
  selfcheck::write_file(scratch.path() / "plain", "x");
  const fs::path path = scratch.path() / "plain" / "agents.json";
  // A path under a regular file cannot be created, so write_to returns no value.
  EXPECT_FALSE(write_to(path, {}).has_value());
  bump_at(path, "zorvel", AgentEvent::Start);  // the error is swallowed
  // The blocking file is unchanged after the failed bump.
  EXPECT_EQ(selfcheck::read_file(scratch.path() / "plain"), "x");
}

TEST(AgentIdsBump, MalformedFileIsReplaced) {
  // Start sets last_used to the bumped id, while Commune leaves it empty. Both replace the
  // truncated file with a single entry at version 2.
  for (auto [event, last_used] : {std::pair{AgentEvent::Start, "zorvel"},
                                  std::pair{AgentEvent::Commune, ""}}) {
    selfcheck::ScratchDir scratch;
    const fs::path path = scratch.path() / "agents.json";
    // Truncated JSON reads as empty, so the bump starts from nothing and the old entry is lost.
    selfcheck::write_file(path, "{\"version\":2,\"ids\":[{\"id\":\"old\"");
    // Keeps the malformed-JSON report line that the read produces off the test output.
    platform::console::Capture capture;
    bump_at(path, "zorvel", event);
    AgentIdsState state = read_from(path);
    ASSERT_EQ(state.ids.size(), 1u);
    EXPECT_EQ(state.ids[0].id, "zorvel");
    EXPECT_EQ(state.last_used, last_used);
    EXPECT_EQ(state.version, 2u);
  }
}

// Bytes that are not UTF-8 make the file unreadable: a bump keeps it byte for
// byte, silently, as it keeps any file it cannot read.
TEST(AgentIdsBump, NotUtf8FileIsKept) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "agents.json";
  const std::string bytes =
      "{\"version\":2,\"ids\":[{\"id\":\"alpha\",\"last_active\":\"2020-01-01T00:00:00Z\"},"
      "{\"id\":\"beta\",\"last_active\":\"caf\xe9\"}],\"last_used\":\"alpha\"}";
  selfcheck::write_file(path, bytes);
  platform::console::Capture capture;
  bump_at(path, "gamma", AgentEvent::Commune);
  EXPECT_EQ(selfcheck::read_file(path), bytes);
  EXPECT_EQ(capture.err_text(), "");
}

TEST(AgentIdsBump, RefreshesOnlyTheFirstOfTwin) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "agents.json";
  // Two entries with id a, separated by b, and last_used b.
  ASSERT_TRUE(write_to(path, {{{"a", "2020-01-01T00:00:00Z"}, {"b", "2020-01-01T00:00:00Z"},
                               {"a", "2020-02-02T00:00:00Z"}}, "b", 2}).has_value());
  // Only the first a gets a fresh last_active. The later twin and b keep their stamps, the order
  // is unchanged, and Reattach leaves last_used at b.
  bump_at(path, "a", AgentEvent::Reattach);
  AgentIdsState state = read_from(path);
  ASSERT_EQ(state.ids.size(), 3u);
  EXPECT_NE(state.ids[0].last_active, "2020-01-01T00:00:00Z");
  EXPECT_EQ(state.ids[1], (AgentEntry{"b", "2020-01-01T00:00:00Z"}));
  EXPECT_EQ(state.ids[2], (AgentEntry{"a", "2020-02-02T00:00:00Z"}));
  EXPECT_EQ(state.last_used, "b");
}

TEST(AgentIdsTime, StampsAndParse) {
  EXPECT_EQ(iso_utc_at(1767225600), "2026-01-01T00:00:00Z");
  EXPECT_EQ(iso_utc_at(kFixtureEpoch), kFixtureStamp);
  // A negative epoch clamps to the 1970 stamp, the same as the backfill.
  EXPECT_EQ(iso_utc_at(-5), "1970-01-01T00:00:00Z");
  // Offsets are applied, so +02:00 and -01:00 land on the same instant, and fractions are dropped.
  // A leap second 60 reads as the next second: 2016-12-31T23:59:60Z gives 1483228800. A text
  // without a time, without a zone, or empty gives 0.
  const std::vector<std::pair<const char*, std::int64_t>> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-01T00:00:00Z", 1767225600},
      {"2026-01-01T02:00:00+02:00", 1767225600},
      {"2025-12-31T23:00:00.999-01:00", 1767225600},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"2026-01-01", 0},
      {"2026-01-01T00:00:00", 0},
      {"", 0},
  };
  for (auto [text, epoch] : cases) {
    EXPECT_EQ(iso_to_epoch(text), epoch) << text;
  }
  // current_iso_utc gives the 20-character seconds form, which survives a round trip through
  // iso_to_epoch and iso_utc_at.
  const std::string now = current_iso_utc();
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(iso_utc_at(iso_to_epoch(now)), now);
}

}  // namespace

}  // namespace agent_ids_test
