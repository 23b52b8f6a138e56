/*
 * Counts and fails the wrapped system calls so that a test can strike a chosen one. Each wrapper
 * below hands its real call to pass(), which asks fails() first. That check tests a FailEvery rule
 * by name, and then, while a Plan is armed, counts the call and records its name and path. At the
 * Plan's nth call it either returns -1 with errno set, raises SIGKILL before the call, raises
 * SIGKILL once the call returns, or plays an interlude. The state is file-wide, so only one Plan
 * and one FailEvery act at a time.
 */
#include "syscall_faults.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>

namespace syscall_faults {

extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t size);
ssize_t __real_write(int fd, const void* buffer, size_t size);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_flock(int fd, int operation);
int __real_ftruncate(int fd, off_t length);
int __real_fstat(int fd, struct stat* st);
int __real_lstat(const char* path, struct stat* st);
int __real_stat(const char* path, struct stat* st);
int __real_unlink(const char* path);
int __real_fchmod(int fd, mode_t mode);
int __real_fchown(int fd, uid_t owner, gid_t group);
int __real_mkdir(const char* path, mode_t mode);
int __real_accept(int fd, sockaddr* address, socklen_t* length);
int __real_accept4(int fd, sockaddr* address, socklen_t* length, int flags);
}

namespace {

// target is 1-based against the 0-based index from counted: Plan(3) strikes the third counted
// call.
std::atomic<bool> armed{false};
std::atomic<std::size_t> counted{0};
std::size_t target = 0;
Strike strike_kind = Strike::Fail;
int strike_error = EIO;
std::atomic<const char*> struck_name{nullptr};
std::atomic<bool> doomed{false};  // the call under way is the last
Interlude interlude;               // played at the target call when set
// Calls past the first 256 are still counted, but only the first 256 names and paths are kept.
constexpr std::size_t kNamed = 256;
const char* named[kNamed];
std::string named_paths[kNamed];
std::atomic<const char*> always_failing{nullptr};  // a FailEvery's call
std::atomic<int> always_error{0};
std::atomic<std::size_t> always_left{0};  // failures still to come, when counted
std::atomic<bool> always_counted{false};  // the FailEvery has a number of failures
std::atomic<std::size_t> always_passing{0};  // calls still to succeed before the failures

// Counts the call before it is made: true when it is to fail (errno set);
// kills the process when it is to die before the call.
bool fails(const char* name, const char* path = nullptr) {
  // A FailEvery failure returns before the Plan counts anything, so it takes no index from the
  // Plan.
  if (const char* failing = always_failing.load(); failing != nullptr && std::strcmp(failing, name) == 0) {
    // Takes one of the successes left, if any.
    std::size_t passing = always_passing.load();
    // The compare-exchange loop never takes the count below zero, so concurrent callers each take
    // a distinct success; a value read as 0 starts the failing phase.
    while (passing > 0 && !always_passing.compare_exchange_weak(passing, passing - 1)) {
    }
    bool fail = passing == 0;
    if (fail && always_counted.load()) {
      // Takes one of the failures left, if any.
      std::size_t left = always_left.load();
      // With FailEvery("write", EIO, 2, 1), the first write passes, the next two fail with EIO,
      // and later writes pass again. With times 0, always_counted is false and this step is
      // skipped, so every call after the successes fails.
      while (left > 0 && !always_left.compare_exchange_weak(left, left - 1)) {
      }
      fail = left > 0;
    }
    if (fail) {
      errno = always_error.load();
      return true;
    }
  }
  if (!armed.load(std::memory_order_relaxed)) {
    return false;
  }
  // fetch_add gives each call, from any thread, its own index.
  const std::size_t index = counted.fetch_add(1);
  if (index < kNamed) {
    named[index] = name;
    named_paths[index] = path != nullptr ? path : "";
  }
  if (index + 1 != target) {
    return false;
  }
  struck_name = name;
  // The interlude runs while disarmed, so the calls it makes are neither counted nor struck; the
  // target call itself then runs normally.
  if (interlude) {
    armed = false;
    interlude();
    armed = true;
    return false;
  }
  switch (strike_kind) {
    case Strike::KillBefore:
      ::raise(SIGKILL);
      return false;
    case Strike::KillAfter:
      // The real call still runs; returned() then kills the process, so the call's effect is in
      // place at death.
      doomed = true;
      return false;
    case Strike::Fail:
      errno = strike_error;
      return true;
  }
  return false;
}

// After the call returned: kills the process when it was to die after this call.
template <typename Result>
Result returned(Result result) {
  if (doomed.load(std::memory_order_relaxed)) {
    ::raise(SIGKILL);
  }
  return result;
}

// Runs `call` unless it is to fail.
template <typename Call>
auto pass(const char* name, const Call& call, const char* path = nullptr) -> decltype(call()) {
  if (fails(name, path)) {
    // -1 with errno already set is what a failing int or ssize_t system call returns.
    return -1;
  }
  return returned(call());
}

}  // namespace

// Every field is reset and armed is set last, so counting starts only once the plan is complete.
Plan::Plan(std::size_t nth, Strike strike, int error) {
  counted = 0;
  target = nth;
  strike_kind = strike;
  strike_error = error;
  struck_name = nullptr;
  doomed = false;
  interlude = nullptr;
  armed = true;
}

// The delegating constructor has already armed the default plan. Disarming while the interlude is
// set keeps a call in between from being struck by that default strike.
Plan::Plan(std::size_t nth, Interlude played) : Plan(nth) {
  armed = false;
  target = nth;
  interlude = std::move(played);
  armed = true;
}

// Only counting stops here; calls(), names() and paths() keep what was recorded.
Plan::~Plan() {
  armed = false;
  interlude = nullptr;
}

std::size_t Plan::calls() const { return counted; }

std::vector<std::string> Plan::names() const {
  return std::vector<std::string>(named, named + std::min<std::size_t>(counted, kNamed));
}

std::vector<std::string> Plan::paths() const {
  return std::vector<std::string>(named_paths, named_paths + std::min<std::size_t>(counted, kNamed));
}

std::string Plan::struck() const {
  const char* name = struck_name;
  return name ? name : "";
}

// The name is stored last because fails() matches on it; once it is seen, the other fields are
// already set. The match compares the name's text.
FailEvery::FailEvery(const char* name, int error, std::size_t times, std::size_t after) {
  always_error = error;
  always_left = times;
  always_counted = times > 0;
  always_passing = after;
  always_failing = name;
}

FailEvery::~FailEvery() { always_failing = nullptr; }

// The wrappers the linker puts in place of the system calls.
extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  // The variadic mode exists only with O_CREAT or O_TMPFILE. O_TMPFILE is tested as a whole mask
  // because it includes the O_DIRECTORY bit.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return pass("open", [&] { return __real_open(path, flags, mode); }, path);
}

ssize_t __wrap_read(int fd, void* buffer, size_t size) {
  return pass("read", [&] { return __real_read(fd, buffer, size); });
}

ssize_t __wrap_write(int fd, const void* buffer, size_t size) {
  return pass("write", [&] { return __real_write(fd, buffer, size); });
}

int __wrap_fsync(int fd) {
  return pass("fsync", [&] { return __real_fsync(fd); });
}

// Like the other calls here that pass no path, rename records an empty string in paths(); only
// open, stat and mkdir record theirs.
int __wrap_rename(const char* from, const char* to) {
  return pass("rename", [&] { return __real_rename(from, to); });
}

int __wrap_flock(int fd, int operation) {
  return pass("flock", [&] { return __real_flock(fd, operation); });
}

int __wrap_ftruncate(int fd, off_t length) {
  return pass("ftruncate", [&] { return __real_ftruncate(fd, length); });
}

int __wrap_fstat(int fd, struct stat* st) {
  return pass("fstat", [&] { return __real_fstat(fd, st); });
}

int __wrap_lstat(const char* path, struct stat* st) {
  return pass("lstat", [&] { return __real_lstat(path, st); });
}

int __wrap_stat(const char* path, struct stat* st) {
  return pass("stat", [&] { return __real_stat(path, st); }, path);
}

int __wrap_unlink(const char* path) {
  return pass("unlink", [&] { return __real_unlink(path); });
}

int __wrap_fchmod(int fd, mode_t mode) {
  return pass("fchmod", [&] { return __real_fchmod(fd, mode); });
}

int __wrap_fchown(int fd, uid_t owner, gid_t group) {
  return pass("fchown", [&] { return __real_fchown(fd, owner, group); });
}

int __wrap_mkdir(const char* path, mode_t mode) {
  return pass("mkdir", [&] { return __real_mkdir(path, mode); }, path);
}

int __wrap_accept(int fd, sockaddr* address, socklen_t* length) {
  return pass("accept", [&] { return __real_accept(fd, address, length); });
}

int __wrap_accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  return pass("accept4", [&] { return __real_accept4(fd, address, length, flags); });
}

}  // extern "C"

}  // namespace syscall_faults
