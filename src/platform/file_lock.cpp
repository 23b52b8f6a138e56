#include "platform/file_lock.hpp"

#include <sys/file.h>

#include <atomic>
#include <cerrno>

namespace platform::file_lock {

namespace {

std::atomic<int> injected_failure{0};

}  // namespace

int lock_exclusive(int fd) {
  if (const int err = injected_failure.load(); err != 0) {
    return err;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

bool unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP; }

FailLocksWith::FailLocksWith(int err) { injected_failure.store(err); }

FailLocksWith::~FailLocksWith() { injected_failure.store(0); }

}  // namespace platform::file_lock
