#include "platform/replace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.hpp"

namespace platform::replace {

namespace fs = std::filesystem;

namespace {

// Opens `path` and takes its exclusive lock, again and again until the locked
// file is still the one at `path` (the previous holder may have renamed or
// removed it while this one waited).
IoResult<Fd> open_locked(const fs::path& path) {
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
      return std::unexpected(IoError::from_errno(errno, path.string()));
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        return std::unexpected(IoError::from_errno(errno, "lock " + path.string()));
      }
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) {
      return std::unexpected(IoError::from_errno(errno, path.string()));
    }
    if (::lstat(path.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(IoError::from_errno(errno, path.string()));
    }
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
  }
}

}  // namespace

IoResult<void> Sibling::write_all(std::string_view bytes) {
  return files::write_all(fd_.get(), bytes, path_.string());
}

IoResult<void> Sibling::copy_from(const fs::path& source) {
  VREL_TRY_ASSIGN(Fd in, files::open_for_reading(source));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, source.string()));
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, source.string()));
    }
    if (n == 0) break;
    VREL_TRY(write_all(std::string_view(buffer, static_cast<std::size_t>(n))));
  }
  if (::fchmod(fd_.get(), st.st_mode & 07777) != 0) {
    return std::unexpected(IoError::from_errno(errno, path_.string()));
  }
  return {};
}

IoResult<void> through_sibling(const fs::path& target, const fs::path& sibling,
                               const std::function<IoResult<bool>(Sibling&)>& fill,
                               OnFailedRename on_failed_rename) {
  VREL_TRY_ASSIGN(Fd fd, open_locked(sibling));
  // Only a writer that died part-way leaves anything in the sibling.
  if (::ftruncate(fd.get(), 0) != 0) {
    return std::unexpected(IoError::from_errno(errno, sibling.string()));
  }
  Sibling file(std::move(fd), sibling);
  auto filled = fill(file);
  if (!filled || !*filled) {
    // Removed while still locked: a writer waiting on this file finds it gone
    // and locks a fresh one.
    ::unlink(sibling.c_str());
    if (!filled) {
      return std::unexpected(std::move(filled).error());
    }
    return {};
  }
  if (::rename(sibling.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (on_failed_rename == OnFailedRename::RemoveSibling) {
      ::unlink(sibling.c_str());
    }
    return std::unexpected(
        IoError::from_errno(err, "rename " + sibling.string() + " to " + target.string()));
  }
  return {};
}

IoResult<void> write_through(const fs::path& target, const fs::path& sibling,
                             std::string_view bytes) {
  return through_sibling(target, sibling, [&](Sibling& file) -> IoResult<bool> {
    VREL_TRY(file.write_all(bytes));
    return true;
  });
}

IoResult<void> copy_through(const fs::path& source, const fs::path& target,
                            const fs::path& sibling) {
  return through_sibling(
      target, sibling,
      [&](Sibling& file) -> IoResult<bool> {
        VREL_TRY(file.copy_from(source));
        return true;
      },
      OnFailedRename::RemoveSibling);
}

}  // namespace platform::replace
