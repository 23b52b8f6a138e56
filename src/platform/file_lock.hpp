// Exclusive advisory locks on open files (flock), and a seam through which a
// test makes every lock fail the way a file system without locks does.
#pragma once

namespace platform::file_lock {

// Takes the exclusive lock on `fd`, waiting for it (interruptions retried):
// 0, or the errno of the failure.
int lock_exclusive(int fd);

// Whether `err` says that the file system cannot lock files at all.
bool unsupported(int err);

// While one lives, every lock_exclusive fails with `err` without trying.
class FailLocksWith {
 public:
  explicit FailLocksWith(int err);
  ~FailLocksWith();
  FailLocksWith(const FailLocksWith&) = delete;
  FailLocksWith& operator=(const FailLocksWith&) = delete;
};

}  // namespace platform::file_lock
