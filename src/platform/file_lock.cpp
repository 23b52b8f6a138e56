#include "platform/file_lock.hpp"

#include <sys/file.h>

#include <cerrno>

namespace platform::file_lock {

int lock_exclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

bool unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP; }

}  // namespace platform::file_lock
