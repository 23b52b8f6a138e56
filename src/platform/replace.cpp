#include "platform/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace platform::replace {

namespace fs = std::filesystem;

namespace {

// Takes the exclusive lock on the file open at `fd`: true once held, false
// where the file system cannot lock files at all (its writers then fill
// siblings of their own).
IoResult<bool> lock_file(const Fd& fd, const fs::path& path, file_lock::Deadline deadline) {
  const int err = file_lock::lock_exclusive(fd.get(), deadline);
  if (err == 0) return true;
  if (file_lock::unsupported(err)) return false;
  return std::unexpected(IoError::from_errno(err, "lock " + path.string()));
}

// Whether the file open at `fd` is still the one at `path`: the previous
// holder may have renamed or removed it while this one waited for its lock.
IoResult<bool> still_at(const Fd& fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd.get(), &held) != 0) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A sibling its owner may not write to, open at `held`: a writer of a
// read-only file (or a copy of one), killed after giving the sibling those
// bits and before the rename, left it. Once its lock shows that no writer
// holds it any more, it is removed like the sibling of a failed fill; the
// caller then opens the sibling again.
IoResult<void> remove_unwritable(const Fd& held, const fs::path& path, file_lock::Deadline deadline) {
  VREL_TRY_ASSIGN(const bool locked, lock_file(held, path, deadline));
  if (locked) {
    VREL_TRY_ASSIGN(const bool current, still_at(held, path));
    if (!current) return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "remove " + path.string()));
  }
  return {};
}

// The bits a new file is created with, under the umask, as it always was.
constexpr mode_t kNewFileMode = 0644;

// Opens the sibling at `path` with `flags` (one it creates gets `mode` under
// the umask): never through a final link, and never waiting, whatever is
// there (a FIFO without its other end, a device).
Fd open_sibling(const fs::path& path, int flags, mode_t mode) {
  return Fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
}

// Whether the file open at `fd` is a regular file.
IoResult<bool> is_regular(const Fd& fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  return S_ISREG(st.st_mode);
}

// Opens `path` for writing, created when missing. A sibling this writer may
// not write to is removed once no writer holds it, when it is a regular file
// (anything else there is no writer's, and ends the attempt with the error of
// the open); one that is gone by the time it is looked at (its writer has
// renamed it over the target) is no obstacle, and a fresh one is made. That
// one is created exclusively, so a directory this writer may not create files
// in ends the attempt with its error, while another writer's sibling made in
// the meantime starts it anew.
IoResult<Fd> open_writable(const fs::path& path, mode_t mode, file_lock::Deadline deadline) {
  for (;;) {
    Fd fd = open_sibling(path, O_RDWR | O_CREAT, mode);
    if (fd.valid()) return fd;
    const int err = errno;
    if (err != EACCES) return std::unexpected(IoError::from_errno(err, path.string()));
    Fd held = open_sibling(path, O_RDONLY, 0);
    if (held.valid()) {
      VREL_TRY_ASSIGN(const bool regular, is_regular(held, path));
      if (!regular) return std::unexpected(IoError::from_errno(err, path.string()));
      VREL_TRY(remove_unwritable(held, path, deadline));
      continue;
    }
    if (errno != ENOENT) return std::unexpected(IoError::from_errno(err, path.string()));
    Fd fresh = open_sibling(path, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fresh.valid()) return fresh;
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno, path.string()));
  }
}

// Opens `path` (created with `mode` when missing) and takes its exclusive
// lock, again and again until the locked file is still the one at `path`.
// Nothing where the file system cannot lock files: the sibling opened to find
// that out is removed again, as no writer fills it then.
IoResult<std::optional<Fd>> open_locked(const fs::path& path, mode_t mode,
                                        file_lock::Deadline deadline) {
  for (;;) {
    VREL_TRY_ASSIGN(Fd fd, open_writable(path, mode, deadline));
    VREL_TRY_ASSIGN(const bool locked, lock_file(fd, path, deadline));
    if (!locked) {
      ::unlink(path.c_str());
      return std::nullopt;
    }
    VREL_TRY_ASSIGN(const bool current, still_at(fd, path));
    if (current) return std::optional<Fd>(std::move(fd));
  }
}

// A sibling of this writer's own beside `sibling`, for a file system without
// locks: created exclusively under a name that no other writer uses at the
// same time, "<stem>.<pid>-<n><extension>" (cursor.epoch.tmp ->
// cursor.epoch.4711-0.tmp), with `mode` under the umask. A file already at
// that name, left by a writer that died, is passed over for the next name.
IoResult<Fd> open_own(const fs::path& sibling, fs::path& own, mode_t mode) {
  static std::atomic<std::uint64_t> next{0};
  const std::string stem = sibling.stem().native();
  const std::string extension = sibling.extension().native();
  const std::string pid = std::to_string(::getpid());
  for (;;) {
    own = sibling;
    own.replace_filename(stem + "." + pid + "-" + std::to_string(next++) + extension);
    Fd fd = open_sibling(own, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd.valid()) return fd;
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno, own.string()));
  }
}

// The regular file at `target` (a final link followed) that a replacement
// replaces: its permission bits (without setuid, setgid and sticky), owner
// and group. Nothing when there is none whose bits can be read: nothing
// there, a link whose file is gone or cannot be reached, another kind of
// entry.
IoResult<std::optional<Sibling::Attributes>> replaced_file(const fs::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES) return std::nullopt;
    return std::unexpected(IoError::from_errno(err, target.string()));
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return Sibling::Attributes{st.st_mode & 0777, st.st_uid, st.st_gid};
}

// Whether a failed fchown or fchmod says that the attribute cannot be given
// here, rather than that the file is amiss: this writer may not (EPERM), the
// id is not mapped in this user namespace (EINVAL), or the file system keeps
// no such attribute (ENOSYS, EOPNOTSUPP: FAT under FUSE, say).
bool cannot_be_given(int err) {
  return err == EPERM || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

}  // namespace

IoResult<void> Sibling::give(Attributes wanted) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, path_.string()));
  }
  // The owner comes along where this writer may give it (root rewriting a
  // user's file), the group wherever it can be given; group bits are kept
  // for the group they were given to, or not at all.
  if (st.st_uid != wanted.owner || st.st_gid != wanted.group) {
    const uid_t owner = st.st_uid == wanted.owner ? static_cast<uid_t>(-1) : wanted.owner;
    int err = ::fchown(fd_.get(), owner, wanted.group) == 0 ? 0 : errno;
    if (err != 0 && owner != static_cast<uid_t>(-1) && cannot_be_given(err)) {
      err = ::fchown(fd_.get(), static_cast<uid_t>(-1), wanted.group) == 0 ? 0 : errno;
    }
    if (err != 0) {
      if (!cannot_be_given(err)) return std::unexpected(IoError::from_errno(err, path_.string()));
      wanted.mode &= ~static_cast<mode_t>(S_IRWXG);
    }
  }
  // Where the file system refuses modes, the sibling keeps the bits it was
  // created with, which the umask only narrowed.
  if ((st.st_mode & 07777) != wanted.mode && ::fchmod(fd_.get(), wanted.mode) != 0 &&
      !cannot_be_given(errno)) {
    return std::unexpected(IoError::from_errno(errno, path_.string()));
  }
  return {};
}

IoResult<void> Sibling::write_all(std::string_view bytes) {
  return files::write_all(fd_.get(), bytes, path_.string());
}

IoResult<void> Sibling::copy_from(const fs::path& source) {
  VREL_TRY_ASSIGN(Fd in, files::open_regular(source, files::FinalLink::Follow));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, source.string()));
  }
  // Given before a byte is copied: the copy is never more open than the
  // source, nor than a file it replaces, whose owner and group it keeps.
  Attributes wanted{st.st_mode & 0777, st.st_uid, st.st_gid};
  if (replaced_) {
    wanted.mode &= replaced_->mode;
    if (replaced_->group != wanted.group) wanted.mode &= ~static_cast<mode_t>(S_IRWXG);
    wanted.owner = replaced_->owner;
    wanted.group = replaced_->group;
  }
  VREL_TRY(give(wanted));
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
  return {};
}

IoResult<void> Sibling::flush() {
  if (::fsync(fd_.get()) != 0) {
    return std::unexpected(IoError::from_errno(errno, path_.string()));
  }
  return {};
}

IoResult<void> through_sibling(const fs::path& target, const fs::path& sibling,
                               const std::function<IoResult<bool>(Sibling&)>& fill,
                               OnFailedRename on_failed_rename, file_lock::Deadline lock_deadline) {
  // The sibling is made with the bits of the file it is to replace, so that
  // it is never more open than that file, not even before its bits are set.
  VREL_TRY_ASSIGN(const std::optional<Sibling::Attributes> replaced, replaced_file(target));
  const mode_t mode = replaced ? replaced->mode : kNewFileMode;
  VREL_TRY_ASSIGN(std::optional<Fd> locked, open_locked(sibling, mode, lock_deadline));
  const bool of_its_own = !locked.has_value();
  fs::path own;
  Fd fd;
  if (!of_its_own) {
    fd = std::move(*locked);
    // Only a writer that died part-way leaves anything in the sibling.
    if (::ftruncate(fd.get(), 0) != 0) {
      return std::unexpected(IoError::from_errno(errno, sibling.string()));
    }
  } else {
    VREL_TRY_ASSIGN(fd, open_own(sibling, own, mode));
  }
  const fs::path& path = of_its_own ? own : sibling;
  Sibling file(std::move(fd), path, replaced);
  // Exactly the replaced file's bits (the umask took some at the creation,
  // a sibling a dead writer left has its own), before the fill writes.
  if (replaced) {
    if (auto given = file.give(*replaced); !given) {
      ::unlink(path.c_str());
      return std::unexpected(std::move(given).error());
    }
  }
  auto filled = fill(file);
  if (!filled || !*filled) {
    // Removed while still locked: a writer waiting on this file finds it gone
    // and locks a fresh one.
    ::unlink(path.c_str());
    if (!filled) {
      return std::unexpected(std::move(filled).error());
    }
    return {};
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    // A sibling of a writer's own is never used again: it goes in any case.
    if (on_failed_rename == OnFailedRename::RemoveSibling || of_its_own) {
      ::unlink(path.c_str());
    }
    return std::unexpected(
        IoError::from_errno(err, "rename " + path.string() + " to " + target.string()));
  }
  return {};
}

WriterLock::~WriterLock() {
  if (fd_.valid()) {
    // Removed while still locked, as a failed fill's sibling is.
    if (auto current = still_at(fd_, sibling_); current && *current) {
      ::unlink(sibling_.c_str());
    }
  }
}

IoResult<std::optional<WriterLock>> lock_writers(const fs::path& sibling, file_lock::Deadline deadline) {
  VREL_TRY_ASSIGN(std::optional<Fd> locked, open_locked(sibling, kNewFileMode, deadline));
  if (!locked) {
    return std::nullopt;
  }
  return std::optional<WriterLock>(WriterLock(std::move(*locked), sibling));
}

bool cannot_write_directory(const IoError& error) {
  return error.os_error == EACCES || error.os_error == EPERM || error.os_error == EROFS;
}

namespace {

IoResult<bool> fill_with(Sibling& file, std::string_view bytes, Flush flush) {
  VREL_TRY(file.write_all(bytes));
  if (flush == Flush::BeforeRename) {
    VREL_TRY(file.flush());
  }
  return true;
}

// The target's bytes; nothing when no file is there.
IoResult<std::optional<std::string>> read_if_present(const fs::path& target, std::size_t max_bytes,
                                                     files::FinalLink final_link) {
  auto bytes = files::read_regular(target, max_bytes, final_link);
  if (!bytes) {
    if (bytes.error().kind == ErrorKind::NotFound) {
      return std::nullopt;
    }
    return std::unexpected(std::move(bytes).error());
  }
  return std::move(*bytes);
}

}  // namespace

IoResult<void> write_through(const fs::path& target, const fs::path& sibling,
                             std::string_view bytes, Flush flush, file_lock::Deadline lock_deadline) {
  return through_sibling(
      target, sibling, [&](Sibling& file) { return fill_with(file, bytes, flush); },
      OnFailedRename::KeepSibling, lock_deadline);
}

IoResult<bool> update_through(const fs::path& target, const fs::path& sibling,
                              std::size_t max_bytes, files::FinalLink final_link,
                              const Update& update, Flush flush,
                              file_lock::Deadline lock_deadline) {
  bool replaced = false;
  const auto fill = [&](Sibling& file) -> IoResult<bool> {
    VREL_TRY_ASSIGN(auto current, read_if_present(target, max_bytes, final_link));
    auto bytes = update(current);
    if (!bytes) {
      return false;
    }
    VREL_TRY(fill_with(file, *bytes, flush));
    return replaced = true;
  };
  VREL_TRY(through_sibling(target, sibling, fill, OnFailedRename::KeepSibling, lock_deadline));
  return replaced;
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
