#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <string>
#include <thread>

namespace process_test {

namespace {

using platform::process::Pid;

struct RaceCounts {
  int children = 0;
  int throws = 0;  // calls that threw instead of answering
  std::string first_throw;
  int alive_after_reap = 0;
};

// Children that end at once, each reaped by a second thread while this one
// asks whether it is alive and reads the process table over and over: some
// reads of a stat file open it before the reap and read it after.
RaceCounts race_reaped_children(int children) {
  RaceCounts counts;
  for (int i = 0; i < children; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (pid < 0) break;
    ++counts.children;
    std::atomic<bool> reaped{false};
    std::thread reaper([&] {
      ::waitpid(pid, nullptr, 0);
      reaped = true;
    });
    for (bool was_reaped = false; !was_reaped;) {
      was_reaped = reaped;
      try {
        counts.alive_after_reap += platform::process::is_alive(static_cast<Pid>(pid)) && was_reaped;
        (void)platform::process::process_table();
      } catch (const std::exception& e) {
        if (counts.throws++ == 0) counts.first_throw = e.what();
      }
    }
    reaper.join();
  }
  return counts;
}

// A process that ends between the open and the read of its stat file is
// not alive, and neither is_alive nor the process table throws.
TEST(Processes, StatFilesOfProcessesEndingDuringTheReadAreNotAlive) {
  auto counts = race_reaped_children(400);
  EXPECT_EQ(counts.children, 400);
  EXPECT_EQ(counts.throws, 0) << counts.first_throw;
  EXPECT_EQ(counts.alive_after_reap, 0);
}

std::int64_t system_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A child's start reads right to a clock tick: no earlier than the clock
// just before the fork, less a tick, and no later than the clock after it.
TEST(Processes, StartTimeIsRightToATick) {
  const std::int64_t tick_ms = 1000 / ::sysconf(_SC_CLK_TCK) + 1;
  for (int round = 0; round < 3; ++round) {
    const std::int64_t before = system_clock_ms();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    const std::int64_t after = system_clock_ms();
    const auto start = platform::process::start_time_ms(static_cast<Pid>(child));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(start.has_value());
    EXPECT_GE(*start, before - tick_ms) << "fork between " << before << " and " << after;
    EXPECT_LE(*start, after);
  }
}

}  // namespace

}  // namespace process_test
