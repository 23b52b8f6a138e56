// Whole-file reads and writes with error values.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::files {

// The whole file as bytes; NotFound when it does not exist.
IoResult<std::string> read(const std::filesystem::path& path);
// Creates or truncates the file and writes the bytes.
IoResult<void> write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform::files
