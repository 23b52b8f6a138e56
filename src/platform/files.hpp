// Whole-file reads and writes with error values, standard input, and
// flushing a file to disk.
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

// The whole file as UTF-8 text; InvalidData when the bytes are not UTF-8.
IoResult<std::string> read_text(const std::filesystem::path& path);
// Standard input read to its end as UTF-8 text; InvalidData when it is not.
IoResult<std::string> read_stdin_text();

// Opens the file for reading and flushes its data to disk (fsync).
IoResult<void> sync(const std::filesystem::path& path);

}  // namespace platform::files
