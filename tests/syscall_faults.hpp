// Fault injection for the file system calls of the code linked into the test
// program. The program is linked with `ld --wrap` for open, read, write,
// fsync, rename, flock, ftruncate, fstat, lstat, stat, unlink, fchmod,
// fchown, mkdir, accept and accept4, so every such call of the library (and
// of the tests) passes through here. While a
// Plan is armed the calls are counted, and the chosen one fails with an
// errno or the process is killed there, the way a full disk, a lost
// descriptor or a `kill -9` would strike.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace syscall_faults {

// What happens at the chosen call: it fails, or the process is SIGKILLed
// just before the call or just after it returned.
enum class Strike { Fail, KillBefore, KillAfter };

// Something another process would do at that moment; the wrapped calls it
// makes itself are neither counted nor struck.
using Interlude = std::function<void()>;

// Arms the wrappers for its lifetime (one Plan at a time, in this process).
class Plan {
 public:
  // Counts every wrapped call; the `nth` (from 1) is struck, failing with
  // `error` for Strike::Fail. nth = 0 only counts.
  explicit Plan(std::size_t nth = 0, Strike strike = Strike::Fail, int error = EIO);
  // Counts every wrapped call; just before the `nth` (from 1) runs
  // `interlude`, once, and then lets the call go ahead.
  Plan(std::size_t nth, Interlude interlude);
  ~Plan();
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  // The wrapped calls made so far while armed.
  std::size_t calls() const;
  // The name of the call that was struck ("" while none was).
  std::string struck() const;
  // The names of the first 256 calls, in order.
  std::vector<std::string> names() const;
  // The paths the first 256 calls name ("" for a call on a descriptor).
  std::vector<std::string> paths() const;
};

// While one lives, every wrapped call named `name` ("flock", "fsync", ...)
// fails with `error`, whether or not a Plan is armed (one at a time); with
// `times`, only the first `times` such calls fail; with `after`, the first
// `after` such calls succeed before any fails.
class FailEvery {
 public:
  FailEvery(const char* name, int error, std::size_t times = 0, std::size_t after = 0);
  ~FailEvery();
  FailEvery(const FailEvery&) = delete;
  FailEvery& operator=(const FailEvery&) = delete;
};

}  // namespace syscall_faults
