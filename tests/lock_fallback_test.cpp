// Whole-file writers on a file system that cannot lock files: they replace
// their target by a plain rename instead of failing every write.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "common/agent_ids.hpp"
#include "common/vrelery.hpp"
#include "common/wrapper_state.hpp"
#include "platform/files.hpp"
#include "selfcheck/check.hpp"
#include "syscall_faults.hpp"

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
         return v::atomic_update_string(p, [](const std::optional<std::string>&) {
           return std::optional<std::string>("456");
         });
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
