/*
 * Reads a file's creation and modification times. It prefers statx, which can report a creation
 * time. Only when the kernel lacks statx (ENOSYS) does it fall back to stat, which gives the
 * modification time alone. Each field is filled only when stx_mask says the kernel supplied it.
 */
#include "platform/file_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform::file_times {

namespace {

std::chrono::system_clock::time_point to_time_point(std::int64_t secs, std::uint32_t nanos) {
  // Seconds and nanoseconds are added, then cast to the clock's duration, truncating when that
  // unit is coarser.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

}  // namespace

IoResult<FileTimes> file_times(const std::filesystem::path& path) {
  struct statx sx {};
  // Flags 0 follow a final link. Asking for STATX_BTIME does not guarantee it, so the returned
  // mask is checked field by field.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    FileTimes times;
    if ((sx.stx_mask & STATX_BTIME) != 0) {
      times.created = to_time_point(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    }
    if ((sx.stx_mask & STATX_MTIME) != 0) {
      times.modified = to_time_point(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    }
    return times;
  }
  int err = errno;
  // Only a missing statx leads to the fallback; every other failure is returned with the statx
  // errno.
  if (err != ENOSYS) {
    return std::unexpected(IoError::from_errno(err, "statx " + path.string()));
  }
  // A kernel without statx: plain stat has no creation time.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, "stat " + path.string()));
  }
  FileTimes times;
  times.modified = to_time_point(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  return times;
}

IoResult<std::int64_t> modified_seconds(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, "stat " + path.string()));
  }
  // Only the seconds field is taken, so the nanoseconds are dropped.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace platform::file_times
