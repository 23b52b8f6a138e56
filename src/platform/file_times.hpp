// Creation and modification times of a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/error.hpp"

namespace platform::file_times {

struct FileTimes {
  // The creation (birth) time, where the file system records one.
  std::optional<std::chrono::system_clock::time_point> created;
  std::optional<std::chrono::system_clock::time_point> modified;
};

// The times of the file at `path` (links followed); an error when its
// metadata cannot be read (no such file, no access).
IoResult<FileTimes> file_times(const std::filesystem::path& path);

// The modification time of the file at `path` (links followed) in whole unix
// seconds, rounded down: any time the file system holds, where a time point
// of the system clock (nanoseconds) ends in 2262.
IoResult<std::int64_t> modified_seconds(const std::filesystem::path& path);

}  // namespace platform::file_times
