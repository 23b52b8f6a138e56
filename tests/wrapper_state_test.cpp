// The hand-off record's reader and its file handling beyond the check table.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"

#include "common/handoff.hpp"
#include "common/wrapper_state.hpp"
#include "selfcheck/check.hpp"

namespace wrapper_state_test {

namespace {

namespace fs = std::filesystem;
using namespace common::wrapper_state;

// The object form takes its keys in any order and passes over unknown keys, even a repeated
// unknown key; the array form is positional, in the order uuid, gen, epoch.
TEST(WrapperState, ReaderAcceptsBothForms) {
  const WrapperHandoffState expected{"abc-123", 42, 1714000000};
  for (const char* text : {
           R"({"session_uuid":"abc-123","gen":42,"last_fresh_launch_epoch":1714000000})",
           R"({"last_fresh_launch_epoch":1714000000,"extra":[1],"gen":42,"session_uuid":"abc-123"})",
           R"({"session_uuid":"abc-123","gen":42,"last_fresh_launch_epoch":1714000000,"x":1,"x":2})",
           R"(["abc-123",42,1714000000])",
       }) {
    auto read = from_text(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
    EXPECT_EQ(*read, expected) << text;
  }
  // An empty uuid and the largest 32-bit gen and 64-bit epoch are accepted.
  auto bounds = from_text(R"(["",4294967295,18446744073709551615])");
  ASSERT_TRUE(bounds.has_value()) << bounds.error();
  EXPECT_EQ(*bounds, (WrapperHandoffState{"", 4294967295u, 18446744073709551615ull}));
}

// Rejected cases include a repeated known key even with an equal value, a gen of -1 or 2^32, a gen
// written as 1.0 or as text, an epoch of 2^64 or below zero, arrays of two or four items, and
// fields out of order.
TEST(WrapperState, ReaderRejectsMalformed) {
  for (const char* text : {
           "not json",
           "",
           "42",
           R"({"session_uuid":"a","gen":1})",
           R"({"session_uuid":"a","gen":1,"last_fresh_launch_epoch":2,"gen":1})",
           R"({"session_uuid":7,"gen":1,"last_fresh_launch_epoch":2})",
           R"({"session_uuid":"a","gen":-1,"last_fresh_launch_epoch":2})",
           R"({"session_uuid":"a","gen":4294967296,"last_fresh_launch_epoch":2})",
           R"({"session_uuid":"a","gen":1.0,"last_fresh_launch_epoch":2})",
           R"({"session_uuid":"a","gen":"1","last_fresh_launch_epoch":2})",
           R"({"session_uuid":"a","gen":1,"last_fresh_launch_epoch":18446744073709551616})",
           R"({"session_uuid":"a","gen":1,"last_fresh_launch_epoch":-2})",
           R"(["a",1])",
           R"(["a",1,2,3])",
           R"([1,"a",2])",
       }) {
    EXPECT_FALSE(from_text(text).has_value()) << text;
  }
}

// The written text is pretty-printed with two-space indentation and no trailing newline; temp_path
// replaces any extension with ".json.tmp" or appends it when there is none, so "/d/x.txt" and
// "/d/x" both become "/d/x.json.tmp".
TEST(WrapperState, ExactTextAndTempPath) {
  EXPECT_EQ(to_text({"abc-123", 42, 1714000000}),
            "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n"
            "  \"last_fresh_launch_epoch\": 1714000000\n}");
  EXPECT_EQ(temp_path("/d/wrapper-state.json"), fs::path("/d/wrapper-state.json.tmp"));
  EXPECT_EQ(temp_path("/d/x.txt"), fs::path("/d/x.json.tmp"));
  EXPECT_EQ(temp_path("/d/x"), fs::path("/d/x.json.tmp"));
}

// A record the reader cannot parse, here a session text with the invalid UTF-8 byte 0xff, is
// reported as nothing and left on disk; a readable record is removed when taken, so a second load
// finds nothing.
TEST(WrapperState, LoadKeepsUnreadableAndTakesOnce) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "wrapper-state.json";
  selfcheck::write_file(path, "[\"a\xff\",1,2]");
  EXPECT_FALSE(load_and_delete(path).has_value());
  EXPECT_TRUE(fs::exists(path));

  ASSERT_TRUE(write_atomic(path, {"s", 1, 2}).has_value());
  EXPECT_EQ(load_and_delete(path), (WrapperHandoffState{"s", 1, 2}));
  EXPECT_FALSE(load_and_delete(path).has_value());
}

// A reader that may not write the record's directory cannot take the writers'
// lock there: it still reads the record, and the record stays, since it
// cannot be removed either.
TEST(WrapperState, RecordInAReadOnlyDirectoryIsReadAndStays) {
  selfcheck::ScratchDir scratch;
  const fs::path dir = scratch.path() / "nobody";
  fs::create_directories(dir);
  const fs::path path = dir / "wrapper-state.json";
  ASSERT_TRUE(write_atomic(path, {"s", 7, 9}).has_value());
  // The directory goes to the unprivileged user and is then made read-only, so that user can read
  // the record but cannot create or remove entries beside it.
  ASSERT_EQ(::chown(dir.c_str(), test_child::kNobody, test_child::kNobody), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  const std::string loads = test_child::as_nobody([&] {
    // If the user can still write the directory, the test would prove nothing; the marker text
    // makes the comparison below fail instead.
    if (::access(dir.c_str(), W_OK) == 0) return std::string("<the directory is writable>");
    std::string out;
    // Both calls must return the same record, since the first could not delete it.
    for (int call = 0; call < 2; ++call) {
      auto record = load_and_delete(path);
      out += (record ? debug_text(*record) : std::string("nothing")) + "\n";
    }
    return out;
  });
  const std::string record = debug_text({"s", 7, 9}) + "\n";
  EXPECT_EQ(loads, record + record);
  EXPECT_TRUE(fs::exists(path));
  ::chmod(dir.c_str(), 0755);
}

TEST(WrapperState, FailedRenameLeavesTarget) {
  selfcheck::ScratchDir scratch;
  // A non-empty directory as the target: the rename cannot replace it.
  const fs::path target = scratch.path() / "state.json";
  fs::create_directory(target);
  selfcheck::write_file(target / "keep", "x");
  // The temporary file is written, but renaming it over the directory fails, so the call reports
  // failure and the directory's contents survive.
  EXPECT_FALSE(write_atomic(target, {"s", 1, 2}).has_value());
  EXPECT_TRUE(fs::exists(target / "keep"));
  // The temporary file is left behind after the failed rename.
  EXPECT_TRUE(fs::exists(scratch.path() / "state.json.tmp"));
}

// One writer leaves records one after another, each once the last is gone,
// while readers take them: every record is read exactly once, or is still
// there at the end.
TEST(WrapperState, RecordsUnderAWriterAndReadersAreEachTakenOnce) {
  // With 1000 records and 3 readers, each gen 0 to 999 must appear exactly once across all readers
  // plus any record left at the end.
  constexpr int kRecords = 1000;
  constexpr int kReaders = 3;
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "wrapper-state.json";
  const fs::path done = scratch.path() / "writer-done";
  test_child::Child writer([&] {
    for (int i = 0; i < kRecords; ++i) {
      while (fs::exists(path)) ::sched_yield();
      if (!write_atomic(path, {"s", static_cast<std::uint32_t>(i), 0})) {
        return fmt::format("<write {} failed>", i);
      }
    }
    selfcheck::write_file(done, "");
    return std::string();
  });
  auto taken = test_child::run_all(kReaders, [&](int) {
    std::string gens;
    for (;;) {
      // The done flag is sampled before the load: if it was set and the load then finds nothing,
      // the last record was already written and taken, so the reader may stop.
      const bool finished = fs::exists(done);
      if (auto record = load_and_delete(path)) {
        gens += fmt::format("{} ", record->gen);
      } else if (finished) {
        return gens;
      }
    }
  });
  // An empty result means every write succeeded.
  EXPECT_EQ(writer.result(), "");
  // A record written last and not yet taken counts as read here.
  if (auto left = load_and_delete(path)) taken.push_back(fmt::format("{} ", left->gen));

  std::vector<int> reads(kRecords, 0);
  int foreign = 0;
  for (const auto& text : taken) {
    std::istringstream in(text);
    // Gens outside 0 to 999 are counted as foreign rather than indexing out of range.
    for (int gen; in >> gen;) (gen >= 0 && gen < kRecords ? ++reads[gen] : ++foreign);
    // Reaching end of input shows the whole text parsed as numbers.
    EXPECT_TRUE(in.eof()) << text;
  }
  const auto lost = std::count(reads.begin(), reads.end(), 0);
  const auto repeated = std::count_if(reads.begin(), reads.end(), [](int n) { return n > 1; });
  EXPECT_EQ(lost, 0) << "of " << kRecords << " records written";
  EXPECT_EQ(repeated, 0) << "of " << kRecords << " records written";
  EXPECT_EQ(foreign, 0);
}

// Paths that do not exist are compared by components, so doubled and trailing slashes do not
// matter; existing paths are compared after resolving ".." and symlinks; case differs, and a
// directory never equals a file.
TEST(Handoff, SameFileByComponentsAndCanonicalForm) {
  using common::handoff::is_same_file;
  selfcheck::ScratchDir scratch;
  selfcheck::write_file(scratch.path() / "x.exe", "x");
  fs::create_directory(scratch.path() / "sub");
  fs::create_symlink(scratch.path() / "x.exe", scratch.path() / "link.exe");
  EXPECT_TRUE(is_same_file("/no/such//dir/", "/no/such/dir"));
  EXPECT_TRUE(is_same_file(scratch.path() / "sub" / ".." / "x.exe", scratch.path() / "x.exe"));
  EXPECT_TRUE(is_same_file(scratch.path() / "link.exe", scratch.path() / "x.exe"));
  EXPECT_FALSE(is_same_file(scratch.path() / "x.exe", scratch.path() / "X.exe"));
  EXPECT_FALSE(is_same_file(scratch.path() / "sub", scratch.path() / "x.exe"));
}

// Only the first install entry under the plugin is considered: its path is a number, so nothing is
// extracted even though the second entry holds a text; an array in place of the manifest also
// yields nothing.
TEST(Handoff, OnlyFirstInstallRecordCounts) {
  auto manifest = common::json::parse(
      R"({"plugins":{"zyk@dravix":[{"installPath":3},{"installPath":"/second"}]}})");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_FALSE(common::handoff::extract_install_path(manifest->value).has_value());
  EXPECT_FALSE(common::handoff::extract_install_path(common::json::Json::array()).has_value());
}

}  // namespace

}  // namespace wrapper_state_test
