// Whole-file writers on a file system that cannot lock files: instead of
// failing every write, each fills a sibling of its own and renames it over
// the target, so readers still see whole texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "child_process.hpp"
#include "common/agent_ids.hpp"
#include "common/vrelery.hpp"
#include "common/wrapper_state.hpp"
#include "platform/files.hpp"
#include "selfcheck/check.hpp"
#include "syscall_faults.hpp"
#include "torn_reads.hpp"

namespace lock_fallback_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
using syscall_faults::FailEvery;

struct Writer {
  const char* name;
  const char* file;
  std::function<platform::IoResult<void>(const fs::path&)> write;
  const char* text;  // the target's text after the write
};

std::vector<Writer> writers(const fs::path& source) {
  return {
      {"atomic_write_string", "cursor",
       [](const fs::path& p) { return v::atomic_write_string(p, "123"); }, "123"},
      {"atomic_copy_file", "copy.md",
       [source](const fs::path& p) { return v::atomic_copy_file(source, p); }, "source text"},
      {"atomic_update_string", "updated",
       [](const fs::path& p) {
         return v::atomic_update_string(
             p, 1 << 20, platform::files::FinalLink::Refuse,
             [](const std::optional<std::string>&) { return std::optional<std::string>("456"); });
       },
       "456"},
      {"write_atomic", "wrapper-state.json",
       [](const fs::path& p) {
         return common::wrapper_state::write_atomic(p, {"s", 1, 2});
       },
       "{\n  \"session_uuid\": \"s\",\n  \"gen\": 1,\n  \"last_fresh_launch_epoch\": 2\n}"},
  };
}

TEST(LocklessFileSystem, WholeFileWritersFallBackToPlainReplacement) {
  for (const int err : {ENOLCK, EOPNOTSUPP}) {
    selfcheck::ScratchDir scratch;
    selfcheck::write_file(scratch.path() / "source", "source text");
    FailEvery no_locks("flock", err);
    for (const auto& writer : writers(scratch.path() / "source")) {
      const fs::path target = scratch.path() / writer.file;
      auto written = writer.write(target);
      ASSERT_TRUE(written.has_value())
          << writer.name << ", errno " << err << ": " << written.error().message;
      EXPECT_EQ(selfcheck::read_file(target), writer.text) << writer.name;
    }
    EXPECT_EQ(common::wrapper_state::load_and_delete(scratch.path() / "wrapper-state.json"),
              (common::wrapper_state::WrapperHandoffState{"s", 1, 2}));
    const fs::path history = scratch.path() / "LIVE_AGENT_IDS.json";
    common::agent_ids::bump_at(history, "agent-1", common::agent_ids::AgentEvent::Start);
    EXPECT_EQ(common::agent_ids::read_from(history).ids.size(), 1u) << "errno " << err;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    }
  }
}

// Without locks every writer fills a sibling of its own: with several writers
// at once, each write lands whole or not at all, and a reader of the target
// sees one writer's whole text every time.
TEST(LocklessFileSystem, ConcurrentWritersLeaveReadersWholeTexts) {
  constexpr int kWriters = 4;
  constexpr int kWritesEach = 2000;
  constexpr int kLengths = 16;
  // Writer i's n-th text: the writer's letter, in one of kLengths lengths.
  const auto text = [](int i, int n) {
    return std::string(4096 + (n % kLengths) * 1024, static_cast<char>('a' + i));
  };
  std::set<std::string> whole;
  for (int i = 0; i < kWriters; ++i)
    for (int n = 0; n < kLengths; ++n) whole.insert(text(i, n));
  selfcheck::ScratchDir scratch;
  const fs::path target = scratch.path() / "cursor";
  FailEvery no_locks("flock", ENOLCK);
  ASSERT_TRUE(v::atomic_write_string(target, text(0, 0)).has_value());
  const auto write = [&](int i) {
    int failed = 0;
    for (int n = 0; n < kWritesEach; ++n) {
      failed += v::atomic_write_string(target, text(i, n)) ? 0 : 1;
    }
    return std::to_string(failed);
  };
  const auto [reads, torn, texts] = torn_reads::read_while_writing(target, whole, kWriters, write);
  int failed = 0;
  for (const auto& result : texts) {
    ASSERT_FALSE(result.empty() || result.find_first_not_of("0123456789") != std::string::npos)
        << result;
    failed += std::stoi(result);
  }
  RecordProperty("writes", kWriters * kWritesEach);
  RecordProperty("failed", failed);
  RecordProperty("reads", reads);
  RecordProperty("torn", torn);
  EXPECT_EQ(failed, 0) << "of " << kWriters * kWritesEach << " writes";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads saw a torn file";
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(whole.contains(selfcheck::read_file(target)));
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    EXPECT_EQ(entry.path(), target) << "left beside the target";
  }
}

// A writer killed at any point of its write leaves the target whole, and
// whatever it left behind does not keep the next writer from replacing it.
TEST(LocklessFileSystem, WriterKilledAnywhereDoesNotBlockTheTarget) {
  selfcheck::ScratchDir scratch;
  const fs::path target = scratch.path() / "cursor";
  FailEvery no_locks("flock", ENOLCK);
  int points = 0;
  for (std::size_t nth = 1;; ++nth) {
    ASSERT_TRUE(v::atomic_write_string(target, "before").has_value());
    test_child::Child killed([&] {
      syscall_faults::Plan plan(nth, syscall_faults::Strike::KillBefore);
      (void)v::atomic_write_string(target, "killed");
      return std::string("<ran>");
    });
    if (killed.result() == "<ran>") break;  // the write made fewer calls than nth
    ASSERT_EQ(killed.result(), "<child died: 9>");
    ++points;
    const std::string left = selfcheck::read_file(target);
    EXPECT_TRUE(left == "before" || left == "killed") << "killed at call " << nth << ": " << left;
    auto after = v::atomic_write_string(target, "after");
    ASSERT_TRUE(after.has_value()) << "killed at call " << nth << ": " << after.error().message;
    EXPECT_EQ(selfcheck::read_file(target), "after") << "killed at call " << nth;
  }
  EXPECT_GT(points, 2);
}

// A write whose rename fails leaves the target, and takes the sibling of its
// own with it: no name of it would ever be used again.
TEST(LocklessFileSystem, FailedRenameLeavesNoSiblingBehind) {
  selfcheck::ScratchDir scratch;
  // A non-empty directory as the target: the rename cannot replace it.
  const fs::path target = scratch.path() / "state.json";
  fs::create_directory(target);
  selfcheck::write_file(target / "keep", "x");
  FailEvery no_locks("flock", ENOLCK);
  for (int n = 0; n < 3; ++n) {
    EXPECT_FALSE(common::wrapper_state::write_atomic(target, {"s", 1, 2}).has_value());
  }
  EXPECT_TRUE(fs::exists(target / "keep"));
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    EXPECT_EQ(entry.path(), target) << "left beside the target";
  }
}

// Any other failure of the lock still fails the write and leaves the target.
TEST(LocklessFileSystem, OtherLockFailuresStillFail) {
  selfcheck::ScratchDir scratch;
  const fs::path target = scratch.path() / "cursor";
  selfcheck::write_file(target, "old");
  FailEvery failing("flock", EIO);
  auto written = v::atomic_write_string(target, "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().os_error, EIO);
  EXPECT_EQ(selfcheck::read_file(target), "old");
}

}  // namespace

}  // namespace lock_fallback_test
