// Creation and modification times of a file.
#pragma once

#include <chrono>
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

}  // namespace platform::file_times
