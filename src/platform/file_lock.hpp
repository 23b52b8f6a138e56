// Exclusive advisory locks on open files (flock).
#pragma once

namespace platform::file_lock {

// Takes the exclusive lock on `fd`, waiting for it (interruptions retried):
// 0, or the errno of the failure.
int lock_exclusive(int fd);

// Whether `err` says that the file system cannot lock files at all.
bool unsupported(int err);

}  // namespace platform::file_lock
