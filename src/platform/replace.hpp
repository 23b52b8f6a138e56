// Whole-file replacement through a temporary sibling, with the writers of one
// target serialized. Each writer takes an exclusive advisory lock (flock) on
// the sibling and holds it from opening the sibling to renaming it over the
// target, so no writer empties a sibling that another is still filling, and a
// reader of the target sees the old whole file or a new whole one. When the
// previous holder renamed the locked file away in the meantime, the lock is
// taken again on the file now at the sibling's path. No lock outlives a call.
// A sibling left behind that cannot be opened for writing is removed under
// its lock and made afresh when it is a regular file (anything else there
// fails the write with the error of the open); one that is gone by the time
// it is looked at is made afresh at once. No open of a sibling waits, nor
// follows a final link.
// Where the file system cannot lock files, the writers are not serialized:
// each fills a sibling of its own, created exclusively beside the target
// under a name no other writer uses at the time, and renames that. A reader
// still sees the old whole file or a new whole one, the last rename wins, and
// a writer killed part-way leaves its own sibling behind, which blocks no one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace platform::replace {

// What a failed rename does with the filled sibling.
enum class OnFailedRename { KeepSibling, RemoveSibling };

// Whether the sibling's bytes are forced to disk before the rename, so that a
// crash cannot leave an empty file behind a completed rename.
enum class Flush { No, BeforeRename };

// The temporary sibling as a filler sees it: opened and emptied, and no other
// writer's while the fill runs. It has the permission bits, the owner and the
// group of the file it is to replace already, as far as they can be given
// (see through_sibling).
class Sibling {
 public:
  // Appends every byte of `bytes`.
  IoResult<void> write_all(std::string_view bytes);
  // Appends the whole file at `source`, with the source's permission bits
  // (without setuid, setgid and sticky), owner and group given to the sibling
  // before a byte is copied, as through_sibling gives them; over a file it
  // replaces, only the bits both files have, with that file's owner and group. The source is streamed only when it is a regular
  // file, opened without blocking; a final link to a regular file is followed
  // (files::open_regular), as a copied file may be one a user keeps elsewhere.
  IoResult<void> copy_from(const std::filesystem::path& source);
  // Forces the bytes written so far to disk (fsync).
  IoResult<void> flush();

  // Permission bits (mode & 0777) and the owner and group they are meant for.
  struct Attributes {
    mode_t mode;
    uid_t owner;
    gid_t group;
  };

 private:
  friend IoResult<void> through_sibling(const std::filesystem::path&, const std::filesystem::path&,
                                        const std::function<IoResult<bool>(Sibling&)>&,
                                        OnFailedRename, file_lock::Deadline);
  Sibling(Fd fd, const std::filesystem::path& path, std::optional<Attributes> replaced)
      : fd_(std::move(fd)), path_(path), replaced_(replaced) {}
  // Gives the sibling `wanted` where they can be given: its owner (only a
  // privileged writer can), its group, else its mode without the group's
  // bits, and its mode, else the bits it was created with. Fails only when a
  // call fails for another reason than that the attribute cannot be given.
  IoResult<void> give(Attributes wanted);
  Fd fd_;
  const std::filesystem::path& path_;
  std::optional<Attributes> replaced_;  // the file the sibling is to replace
};

// Locks and empties `sibling` (created when missing, never followed when it is
// a link), runs `fill` and, when it returns true, renames the sibling over
// `target`, replacing a file or a link there (a link is not written through).
// The new file keeps the permission bits (without setuid, setgid and sticky),
// the owner and the group of the regular file it replaces, read from that
// file when the call begins (through a final link: those of the file it
// names); the bits are the sibling's from its creation on, so that it is
// never more open than the file it replaces. The owner is given where the
// writer may give it (root rewriting a user's file); group bits are dropped
// when the group cannot be given (EPERM, or EINVAL in a user namespace that
// does not map it). Where the file system refuses modes or owners (EPERM,
// ENOSYS, EOPNOTSUPP), the write goes on with what the sibling was created
// with: no attribute that cannot be given fails the write.
// Where no such file is (nothing there, a link whose file is gone, another
// kind of entry), the sibling is created as a new file always was (0644
// under the umask).
// `fill` runs under the lock, so it may read `target` and build on it: updates
// of one target made this way never lose each other's changes (without locks
// they can). When `fill` fails or returns false, the sibling is removed and
// the target stays as it was; so does the target when the rename fails (a
// writer's own sibling is then removed too, whatever `on_failed_rename` says).
// A wait for the sibling's lock that outlasts `lock_deadline` ends the call
// with ETIMEDOUT before `fill` runs, the target untouched.
IoResult<void> through_sibling(const std::filesystem::path& target,
                               const std::filesystem::path& sibling,
                               const std::function<IoResult<bool>(Sibling&)>& fill,
                               OnFailedRename on_failed_rename = OnFailedRename::KeepSibling,
                               file_lock::Deadline lock_deadline = std::nullopt);

// The lock of the writers through one sibling, held: while it lives, every
// through_sibling through that sibling waits before its fill. On release the
// sibling is removed first when it is still the locked file (a waiting writer
// then makes a fresh one, or fails with the error of its open when the
// directory is gone meanwhile), and the lock is let go.
class WriterLock {
 public:
  WriterLock(WriterLock&&) noexcept = default;
  WriterLock& operator=(WriterLock&&) = delete;
  ~WriterLock();

 private:
  friend IoResult<std::optional<WriterLock>> lock_writers(const std::filesystem::path&, file_lock::Deadline);
  WriterLock(Fd fd, std::filesystem::path sibling)
      : fd_(std::move(fd)), sibling_(std::move(sibling)) {}
  Fd fd_;
  std::filesystem::path sibling_;
};

// Takes the lock that through_sibling takes on `sibling`, the same way (the
// sibling created when missing, the lock taken again on the file now at the
// path when a writer renamed the locked one away meanwhile). Nothing where
// the file system cannot lock files: no writer waits there. A wait for the
// lock that outlasts `deadline` fails with ETIMEDOUT.
IoResult<std::optional<WriterLock>> lock_writers(const std::filesystem::path& sibling,
                                                 file_lock::Deadline deadline = std::nullopt);

// Whether `error`, of a through_sibling that failed before its fill ran, says
// that the sibling could not be made because the directory may not be
// written (no permission, a read-only file system): no lock can be had there.
bool cannot_write_directory(const IoError& error);

// through_sibling with `bytes` as the new content.
IoResult<void> write_through(const std::filesystem::path& target,
                             const std::filesystem::path& sibling, std::string_view bytes,
                             Flush flush = Flush::No, file_lock::Deadline lock_deadline = std::nullopt);

// The new content of a target made from its present bytes (nothing when no
// file is there); nothing from it leaves the target as it is.
using Update = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;

// through_sibling whose fill reads the target (files::read_regular, at most
// `max_bytes`, a final link followed or refused as `final_link` says) and
// writes what `update` makes of it. Only a missing target reads as nothing:
// any other failure of the read (a FIFO, a device, a refused link or a larger
// file included) ends the update with its error before `update` runs, and the
// target stays as it was. A followed link is replaced like a file, and the
// file it names is left as it was. True when the target was replaced, false
// when `update` gave nothing.
IoResult<bool> update_through(const std::filesystem::path& target,
                              const std::filesystem::path& sibling, std::size_t max_bytes,
                              files::FinalLink final_link, const Update& update,
                              Flush flush = Flush::No,
                              file_lock::Deadline lock_deadline = std::nullopt);

// through_sibling with a copy of `source` as the new content; no sibling is
// left behind, whatever fails.
IoResult<void> copy_through(const std::filesystem::path& source,
                            const std::filesystem::path& target,
                            const std::filesystem::path& sibling);

}  // namespace platform::replace
