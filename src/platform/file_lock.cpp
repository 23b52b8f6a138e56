#include "platform/file_lock.hpp"

#include <fcntl.h>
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

IoResult<Fd> lock_directory(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  if (const int err = lock_exclusive(fd.get()); err != 0) {
    return std::unexpected(IoError::from_errno(err, "lock " + path.string()));
  }
  return fd;
}

}  // namespace platform::file_lock
