// Whole-file reads, standard input and flushing a file to disk.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace platform::file {

// The file's bytes; InvalidData when they are not UTF-8 text.
IoResult<std::string> read_text(const std::filesystem::path& path);

// Standard input read to its end; InvalidData when it is not UTF-8 text.
IoResult<std::string> read_stdin_text();

// Opens the file for reading and flushes its data to disk (fsync).
IoResult<void> sync_file(const std::filesystem::path& path);

}  // namespace platform::file
