// Log relocation beyond the check table.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <utility>

#include "live/start.hpp"
#include "selfcheck/check.hpp"

namespace start_test {

namespace {

namespace fs = std::filesystem;
using live::start::relocate_log_file;

TEST(RelocateLog, SecondRelocationKeepsEarlierCopy) {
  selfcheck::ScratchDir scratch;
  const fs::path log = scratch.path() / "agent.log";
  const fs::path dst = scratch.path() / "old" / "logs";
  selfcheck::write_file(log, "first run\n");
  relocate_log_file(log, dst, "agent.log");
  relocate_log_file(log, dst, "agent.log");
  EXPECT_EQ(selfcheck::read_file(dst / "agent.log"), "first run\n");
  EXPECT_EQ(fs::file_size(log), 0u);
}

TEST(RelocateLog, EmptyOrMissingSourceCreatesNothing) {
  selfcheck::ScratchDir scratch;
  const fs::path empty = scratch.path() / "empty.log";
  selfcheck::write_file(empty, "");
  relocate_log_file(empty, scratch.path() / "dst", "x.log");
  relocate_log_file(scratch.path() / "missing.log", scratch.path() / "dst", "x.log");
  relocate_log_file(scratch.path(), scratch.path() / "dst", "x.log");
  EXPECT_FALSE(fs::exists(scratch.path() / "dst"));
}

TEST(RelocateLog, FailedCopyKeepsSource) {
  selfcheck::ScratchDir scratch;
  const fs::path log = scratch.path() / "agent.log";
  selfcheck::write_file(log, "keep me");
  fs::create_directories(scratch.path() / "dst" / "agent.log");  // a directory in the way
  relocate_log_file(log, scratch.path() / "dst", "agent.log");
  EXPECT_EQ(selfcheck::read_file(log), "keep me");
}

// A destination that names the log itself, however it is spelled, leaves
// the log as it is: no copy beside it, nothing emptied.
TEST(RelocateLog, OntoItselfKeepsTheLog) {
  selfcheck::ScratchDir scratch;
  const fs::path dir = scratch.path() / "logs";
  fs::create_directories(dir);
  fs::create_directory_symlink(dir, scratch.path() / "linked");
  const fs::path log = dir / "agent.log";
  for (const auto& [label, dst_dir] : {std::pair{"the same path", dir},
                                       std::pair{"a . component", dir / "."},
                                       std::pair{"a directory link", scratch.path() / "linked"}}) {
    selfcheck::write_file(log, "the only copy\n");
    relocate_log_file(log, dst_dir, "agent.log");
    EXPECT_EQ(selfcheck::read_file(log), "the only copy\n") << label;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << label;
  }
}

}  // namespace

}  // namespace start_test
