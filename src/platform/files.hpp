// File access with error values: whole-file reads, opens and reads of
// regular files only, standard input, and a line reader that reads a file
// front to back through one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace platform::files {

// The whole file as bytes, whatever it is (a pipe or a kernel file is read
// to its end); NotFound when it does not exist.
IoResult<std::string> read(const std::filesystem::path& path);

// The whole file as UTF-8 text (as read gives it); InvalidData when the bytes
// are not UTF-8.
IoResult<std::string> read_text(const std::filesystem::path& path);

// What an open does with a link in the place of the file itself: a file only
// the system writes refuses one; a file a user may link (to a file kept
// elsewhere) follows it, to a regular file only.
enum class FinalLink { Refuse, Follow };

// Opens the file for reading without blocking, and only when it is a regular
// file: a FIFO, a device or a directory is refused (Other) before a byte is
// read, whether it is in the file's place or at the end of a followed link;
// a final link is refused (ELOOP) unless it is to be followed; NotFound when
// missing.
IoResult<Fd> open_regular(const std::filesystem::path& path, FinalLink final_link);
// The whole file when it is a regular file of at most `max_bytes`, opened as
// open_regular does, so that a FIFO or a device in its place or at the end of
// a link never holds or misleads the reader: those are refused (Other), as
// is a larger file (InvalidData); NotFound when missing.
IoResult<std::string> read_regular(const std::filesystem::path& path, std::size_t max_bytes,
                                   FinalLink final_link);
// read_regular as UTF-8 text; InvalidData when the bytes are not UTF-8.
IoResult<std::string> read_regular_text(const std::filesystem::path& path, std::size_t max_bytes,
                                        FinalLink final_link);
// The file's first `max_bytes` (fewer when it is shorter), wherever the
// descriptor's position is; a short read is taken as the file's end.
IoResult<std::string> read_start(const Fd& fd, std::size_t max_bytes);
// Writes `bytes` over the start of the open file, in place.
IoResult<void> write_start(const Fd& fd, std::string_view bytes);
// What fstat tells of an open file: its names (0 once it was removed or
// renamed over) and its size.
struct OpenFileStatus {
  std::uintmax_t links = 0;
  std::uintmax_t size = 0;
};
IoResult<OpenFileStatus> status_of(const Fd& fd);
// Removes the directory at `path` only when it is empty; anything else in
// its place (a link to a directory among them) is left, with the error.
IoResult<void> remove_empty_directory(const std::filesystem::path& path);

// Makes the directory `path` (its parent must exist) with mode 0700 under the
// umask, given by the mkdir itself, so that no other user may enter it at any
// moment. A directory already there, one another process made meanwhile
// included, is no error and is left as it is; anything else there fails with
// EEXIST.
IoResult<void> create_private_directory(const std::filesystem::path& path);

// Empties the regular file at `path` in place (the file itself stays),
// opened without blocking and without following a final link: a link is
// refused (ELOOP), another kind of entry too (Other), each left as it is.
IoResult<void> truncate_regular(const std::filesystem::path& path);
// Opens the regular file at `path` for reading and writing in place, as
// truncate_regular does: a link or another kind of entry is refused.
IoResult<Fd> open_regular_for_update(const std::filesystem::path& path);

// Unlinks each entry of the directory `dir` that is not a directory and whose
// name `wanted` accepts. `dir` itself must be a directory, not a link to one,
// and nothing in it is followed. Errors of single entries are passed over.
IoResult<void> remove_files_in(const std::filesystem::path& dir,
                               const std::function<bool(std::string_view name)>& wanted);
// Standard input read to its end as UTF-8 text; InvalidData when it is not.
IoResult<std::string> read_stdin_text();

// Writes every byte of `bytes` to the descriptor (short writes are
// continued); `context` heads an error's message.
IoResult<void> write_all(int fd, std::string_view bytes, std::string_view context);

// Hands out the lines of a file in order. A line ends at "\n", which is
// removed together with a "\r" before it; a last line without "\n" counts.
class LineReader {
 public:
  // Opens the file as open_regular does.
  static IoResult<LineReader> open(const std::filesystem::path& path, FinalLink final_link);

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

}  // namespace platform::files
