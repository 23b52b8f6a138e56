// Exclusive advisory locks on open files (flock).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace platform::file_lock {

// When a wait for a lock gives up; none waits as long as it takes.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Takes the exclusive lock on `fd`, waiting for it (interruptions retried):
// 0, ETIMEDOUT once `deadline` has passed with the lock still held elsewhere,
// or the errno of the failure. A bounded wait polls in short jittered sleeps.
int lock_exclusive(int fd, Deadline deadline = std::nullopt);

// Whether `err` says that the file system cannot lock files at all.
bool unsupported(int err);

// Opens the directory at `path` (close-on-exec) and takes the exclusive lock
// on it, waiting for it until `deadline`: the descriptor through which the
// lock is held until every copy of it is closed.
IoResult<Fd> lock_directory(const std::filesystem::path& path, Deadline deadline = std::nullopt);

// The same for the file at `path` (links followed), opened for reading
// without blocking, so that a FIFO there is never waited on.
IoResult<Fd> lock_file(const std::filesystem::path& path, Deadline deadline = std::nullopt);

// lock_file, taken again and again until the locked file is still the one at
// `path` (links followed): a holder may put another file there before it
// lets the lock go. NotFound when nothing is there any more.
IoResult<Fd> lock_file_at(const std::filesystem::path& path, Deadline deadline = std::nullopt);

}  // namespace platform::file_lock
