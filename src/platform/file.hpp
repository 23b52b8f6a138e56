// Reading and writing whole files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::file {

// The bytes of the file (a directory or an unreadable file is an error).
IoResult<std::string> read_bytes(const std::filesystem::path& path);

// The file as UTF-8 text; bytes that are not UTF-8 are an InvalidData error.
IoResult<std::string> read_text(const std::filesystem::path& path);

// Creates or truncates the file and writes `bytes` to it.
IoResult<void> write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform::file
