// Children standing in for programs that took a stale perch record's pid,
// for the tests of what may end a perch's process.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace reused_pid {

// A child that waits for a signal; ended() tells whether something other
// than the test's own SIGTERM (a SIGKILL of the code under test) ended it.
class Sleeper {
 public:
  Sleeper() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Sleeper() { (void)ended(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  bool started() const { return pid_ > 0; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool ended() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      killed_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      pid_ = -1;
    }
    return killed_;
  }

 private:
  pid_t pid_;
  bool killed_ = false;
};

// Waits until the system clock stands a tenth of a second into a second and
// returns the unix second that began 1.1 s earlier. A Sleeper started next
// started at least 1.1 s after a record written at the start of that second,
// and so after the end of the second its stamp names.
inline std::int64_t second_well_before_now() {
  using namespace std::chrono;
  for (;;) {
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto into_second = now % 1000;
    if (into_second >= 100 && into_second < 200) {
      return now / 1000 - 1;
    }
    std::this_thread::sleep_for(milliseconds((1100 - into_second) % 1000));
  }
}

}  // namespace reused_pid
