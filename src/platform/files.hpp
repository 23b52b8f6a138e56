// File access with error values: whole-file reads and writes, standard
// input, a line reader that reads a file front to back through one buffer,
// and a writer that creates or empties its file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace platform::files {

// The whole file as bytes; NotFound when it does not exist.
IoResult<std::string> read(const std::filesystem::path& path);
// Creates or truncates the file and writes the bytes.
IoResult<void> write(const std::filesystem::path& path, std::string_view bytes);

// The whole file as UTF-8 text; InvalidData when the bytes are not UTF-8.
IoResult<std::string> read_text(const std::filesystem::path& path);
// The whole file when it is a regular file of at most `max_bytes`, opened
// without blocking and without following a final link, so that a FIFO, a
// device or a link in its place never holds or misleads the reader: those are
// refused (Other), as is a larger file (InvalidData); NotFound when missing.
IoResult<std::string> read_regular(const std::filesystem::path& path, std::size_t max_bytes);

// Unlinks each entry of the directory `dir` that is not a directory and whose
// name `wanted` accepts. `dir` itself must be a directory, not a link to one,
// and nothing in it is followed. Errors of single entries are passed over.
IoResult<void> remove_files_in(const std::filesystem::path& dir,
                               const std::function<bool(std::string_view name)>& wanted);
// Standard input read to its end as UTF-8 text; InvalidData when it is not.
IoResult<std::string> read_stdin_text();

// Opens an existing file for reading; a directory is refused as unreadable.
IoResult<Fd> open_for_reading(const std::filesystem::path& path);
// Writes every byte of `bytes` to the descriptor (short writes are
// continued); `context` heads an error's message.
IoResult<void> write_all(int fd, std::string_view bytes, std::string_view context);

// Hands out the lines of a file in order. A line ends at "\n", which is
// removed together with a "\r" before it; a last line without "\n" counts.
class LineReader {
 public:
  // Opens the file for reading; a directory is refused as unreadable.
  static IoResult<LineReader> open(const std::filesystem::path& path);

  // The next line into `line`: true, or false once the file is used up. A
  // failed read is returned as an error, once; the reader then counts as used up.
  IoResult<bool> next_line(std::string& line);
  // The same without a copy: the line as a view of the reader's buffer, valid
  // until the next call; nothing once the file is used up.
  IoResult<std::optional<std::string_view>> next_line_view();

 private:
  explicit LineReader(Fd fd) : fd_(std::move(fd)) {}
  // Appends one block to the buffer; false at the end of the file.
  IoResult<bool> fill();

  Fd fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

// A file opened for writing from its start (created when missing, emptied
// when present).
class Writer {
 public:
  static IoResult<Writer> create(const std::filesystem::path& path);
  // Writes every byte of `bytes` (short writes are continued).
  IoResult<void> write_all(std::string_view bytes);

 private:
  explicit Writer(Fd fd, std::string context) : fd_(std::move(fd)), context_(std::move(context)) {}
  Fd fd_;
  std::string context_;  // names the file in errors
};

}  // namespace platform::files
