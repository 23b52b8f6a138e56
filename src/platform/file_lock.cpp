/*
 * Takes exclusive flock locks on descriptors. Without a deadline it blocks until the lock is free.
 * With a deadline it polls a non-blocking lock, with jittered sleeps in between. open_locked opens
 * a path and locks it, and returns the descriptor that holds the lock. lock_file_at repeats
 * lock_file until the locked file is the one the path names at that moment.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>

namespace platform::file_lock {

namespace {

// The pause between two tries of a bounded lock wait: one to two
// milliseconds, different for each call, so that waiters do not poll in step.
std::chrono::microseconds poll_interval() {
  // thread_local gives each thread its own generator, seeded once, so threads never share or
  // contend for it.
  thread_local std::minstd_rand rng{std::random_device{}()};
  // rng() % 1000 lies in 0..999, so the pause is 1000 to 1999 microseconds.
  return std::chrono::microseconds(1000 + static_cast<int>(rng() % 1000));
}

// Opens `path` with `flags` and takes the exclusive lock on it.
IoResult<Fd> open_locked(const std::filesystem::path& path, int flags, Deadline deadline) {
  Fd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  if (const int err = lock_exclusive(fd.get(), deadline); err != 0) {
    return std::unexpected(IoError::from_errno(err, "lock " + path.string()));
  }
  return fd;
}

}  // namespace

int lock_exclusive(int fd, Deadline deadline) {
  // With a deadline, LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of blocking,
  // so the loop can check the clock.
  const int how = deadline ? LOCK_EX | LOCK_NB : LOCK_EX;
  while (::flock(fd, how) != 0) {
    if (errno == EINTR) continue;
    if (!deadline || errno != EWOULDBLOCK) return errno;
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadline) return ETIMEDOUT;
    // The sleep never runs past the deadline: 300 µs before it, the sleep is 300 µs, not a full
    // interval.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        poll_interval(), *deadline - now));
  }
  return 0;
}

bool unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP; }

IoResult<Fd> lock_directory(const std::filesystem::path& path, Deadline deadline) {
  return open_locked(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, deadline);
}

IoResult<Fd> lock_file(const std::filesystem::path& path, Deadline deadline) {
  return open_locked(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, deadline);
}

IoResult<Fd> lock_file_at(const std::filesystem::path& path, Deadline deadline) {
  for (;;) {
    VREL_TRY_ASSIGN(Fd fd, lock_file(path, deadline));
    struct stat held {};
    struct stat named {};
    // fstat reads the locked file; stat reads whatever the path names now.
    if (::fstat(fd.get(), &held) != 0 || ::stat(path.c_str(), &named) != 0) {
      return std::unexpected(IoError::from_errno(errno, path.string()));
    }
    // Device and inode together identify a file. On a mismatch, fd goes out of scope, which
    // releases that lock, and the loop locks the path again.
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
  }
}

}  // namespace platform::file_lock
