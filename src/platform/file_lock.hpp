// Exclusive advisory locks on open files (flock).
#pragma once

#include <filesystem>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace platform::file_lock {

// Takes the exclusive lock on `fd`, waiting for it (interruptions retried):
// 0, or the errno of the failure.
int lock_exclusive(int fd);

// Whether `err` says that the file system cannot lock files at all.
bool unsupported(int err);

// Opens the directory at `path` (close-on-exec) and takes the exclusive lock
// on it, waiting for it: the descriptor through which the lock is held until
// every copy of it is closed.
IoResult<Fd> lock_directory(const std::filesystem::path& path);

}  // namespace platform::file_lock
