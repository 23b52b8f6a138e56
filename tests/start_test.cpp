// Log relocation beyond the check table.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "child_process.hpp"
#include "live/start.hpp"
#include "platform/fd.hpp"
#include "selfcheck/check.hpp"
#include "syscall_faults.hpp"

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
  const fs::path fifo = scratch.path() / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  relocate_log_file(fifo, scratch.path() / "dst", "x.log");  // returns: a FIFO is not waited on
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

// The sibling a copy is made in, holding the log: it stays, and so does the
// earlier copy beside it.
TEST(RelocateLog, LogInTheCopysSiblingIsLeftAlone) {
  selfcheck::ScratchDir scratch;
  const fs::path dir = scratch.path() / "logs";
  fs::create_directories(dir);
  const fs::path log = dir / "agent.log.tmp";
  selfcheck::write_file(log, "this run\n");
  selfcheck::write_file(dir / "agent.log", "earlier run\n");
  relocate_log_file(log, dir, "agent.log");
  EXPECT_EQ(selfcheck::read_file(log), "this run\n");
  EXPECT_EQ(selfcheck::read_file(dir / "agent.log"), "earlier run\n");
}

// A linked log copied under the name of its own sibling, which the empty
// file that replaces the link would be written through: the copy stays, and
// so does the link, the file it names untouched.
TEST(RelocateLog, CopyInTheLinkedLogsSiblingStays) {
  selfcheck::ScratchDir scratch;
  const fs::path notes = scratch.path() / "notes.log";
  const fs::path log = scratch.path() / "agent.log";
  selfcheck::write_file(notes, "this run\n");
  fs::create_symlink(notes, log);
  relocate_log_file(log, scratch.path(), "agent.log.tmp");
  ASSERT_TRUE(fs::exists(scratch.path() / "agent.log.tmp"));
  EXPECT_EQ(selfcheck::read_file(scratch.path() / "agent.log.tmp"), "this run\n");
  EXPECT_TRUE(fs::is_symlink(log));
  EXPECT_EQ(selfcheck::read_file(notes), "this run\n");
}

// Where the file system cannot lock, the log is relocated all the same; a
// lock that fails otherwise leaves it where it is.
TEST(RelocateLog, LockFailures) {
  for (const auto& [error, moved] : {std::pair{ENOLCK, true}, std::pair{EIO, false}}) {
    SCOPED_TRACE(std::strerror(error));
    selfcheck::ScratchDir scratch;
    const fs::path log = scratch.path() / "agent.log";
    selfcheck::write_file(log, "the run\n");
    {
      syscall_faults::FailEvery no_locks("flock", error);
      relocate_log_file(log, scratch.path() / "old", "agent.log");
    }
    EXPECT_EQ(selfcheck::read_file(log), moved ? "" : "the run\n");
    EXPECT_EQ(fs::exists(scratch.path() / "old" / "agent.log"), moved);
  }
}

// A relocation that took its turn on a linked log's file finds an empty
// plain file in the log's place by the time it has the turn (an earlier
// relocation replaced the link), which the next run has written to and
// another relocation holds the turn of: it waits for that turn before it
// reads, copies or empties anything, and then moves the new run's log.
TEST(RelocateLog, TheTurnIsTakenOnTheFileThatReplacedALinkedLog) {
  selfcheck::ScratchDir scratch;
  const fs::path notes = scratch.path() / "notes.log";
  const fs::path log = scratch.path() / "agent.log";
  const fs::path dst = scratch.path() / "old";
  const auto linked = [&] {
    std::error_code ec;
    fs::remove(log, ec);
    fs::remove_all(dst, ec);
    selfcheck::write_file(notes, "kept elsewhere\n");
    fs::create_symlink(notes, log);
  };
  // The relocation's first lock, taken on the file the link names.
  std::size_t first_lock = 0;
  {
    linked();
    syscall_faults::Plan counting;
    relocate_log_file(log, dst, "agent.log");
    const auto names = counting.names();
    first_lock = static_cast<std::size_t>(
                     std::find(names.begin(), names.end(), std::string("flock")) - names.begin()) +
                 1;
    ASSERT_LE(first_lock, names.size());
  }
  linked();
  platform::Fd other;
  std::thread holder;
  std::string while_held = "<never held>";
  {
    syscall_faults::Plan plan(first_lock, [&] {
      const fs::path next = scratch.path() / "next.log";
      selfcheck::write_file(next, "the next run\n");
      fs::rename(next, log);
      other = platform::Fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
      if (!other.valid() || ::flock(other.get(), LOCK_EX) != 0) return;
      holder = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        while_held =
            (fs::exists(dst / "agent.log") ? "copied, " : "no copy, ") + selfcheck::read_file(log);
        other = platform::Fd();
      });
    });
    relocate_log_file(log, dst, "agent.log");
  }
  if (holder.joinable()) holder.join();
  EXPECT_EQ(while_held, "no copy, the next run\n");
  EXPECT_EQ(selfcheck::read_file(dst / "agent.log"), "the next run\n");
  EXPECT_EQ(fs::symlink_status(log).type(), fs::file_type::regular);
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(selfcheck::read_file(notes), "kept elsewhere\n");
}

// Processes that relocate one log at once: the first moves it, every later
// one finds it empty, so the copy is the whole log in every trial.
TEST(RelocateLog, ConcurrentRelocationsKeepTheLog) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kTrials = 15;  // a fork under the thread sanitizer costs a tenth of a second
#else
  constexpr int kTrials = 60;
#endif
  selfcheck::ScratchDir scratch;
  const fs::path log = scratch.path() / "agent.log";
  const fs::path dst = scratch.path() / "old";
  for (const int processes : {2, 4}) {
    int lost = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
      const std::string content = fmt::format("run {} of {}\n{}", trial, processes, std::string(64 * 1024, 'x'));
      selfcheck::write_file(log, content);
      const auto texts = test_child::run_all(processes, [&](int) {
        relocate_log_file(log, dst, "agent.log");
        return std::string();
      });
      for (const auto& text : texts) {
        ASSERT_EQ(text, "");
      }
      if (selfcheck::read_file(dst / "agent.log") != content || fs::file_size(log) != 0) {
        ++lost;
      }
    }
    EXPECT_EQ(lost, 0) << "logs lost with " << processes << " processes, of " << kTrials;
  }
}

}  // namespace

}  // namespace start_test
