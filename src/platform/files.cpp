/*
 * Provides file access that returns error values. Whole-file and standard-input reads loop on read
 * until end of file. Regular-file opens use O_NONBLOCK plus fstat, so FIFOs, devices and
 * directories are refused before any byte is read. read_regular bounds the size twice: once by
 * fstat and once by reading one byte past the bound. read_start and write_start use positioned
 * I/O, which leaves the descriptor's offset untouched. LineReader shares one buffer, a read
 * position pos_ and a done_ flag between fill, which compacts the unread tail and appends a block,
 * and next_line_view, which scans for newlines and returns views into that buffer.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/utf8.hpp"

namespace platform::files {

namespace {

// The growth step of read_regular and the size of the block LineReader appends on each fill.
constexpr std::size_t kBlock = 64 * 1024;

// Reads the descriptor to its end; `context` heads an error's message.
IoResult<std::string> read_all(int fd, std::string_view context) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, context));
    }
    // End of input; an empty stream yields an empty string.
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// An error passes through unchanged; only a successful read is checked for UTF-8.
IoResult<std::string> as_text(IoResult<std::string> bytes) {
  if (bytes && !is_valid_utf8(*bytes)) {
    return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  }
  return bytes;
}

}  // namespace

IoResult<std::string> read(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  return read_all(fd.get(), path.string());
}

IoResult<std::string> read_text(const std::filesystem::path& path) { return as_text(read(path)); }

namespace {

// Opens `path` with `flags` (O_NONBLOCK among them, so that opening a FIFO
// does not wait for its other end) and keeps it only when it is a regular file.
IoResult<Fd> open_only_regular(const std::filesystem::path& path, int flags) {
  // O_NOCTTY keeps a terminal opened here from becoming the controlling terminal.
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  // A directory gets EISDIR, the usual errno for it; every other non-regular kind gets an Other
  // error.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError::from_errno(EISDIR, path.string()));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(IoError::other(path.string() + ": not a regular file"));
  }
  return fd;
}

}  // namespace

IoResult<Fd> open_regular(const std::filesystem::path& path, FinalLink final_link) {
  // O_NOFOLLOW makes open fail with ELOOP on a final link; Follow passes 0, and open_only_regular
  // still checks the type of the target.
  return open_only_regular(path, O_RDONLY | (final_link == FinalLink::Refuse ? O_NOFOLLOW : 0));
}

IoResult<std::string> read_regular(const std::filesystem::path& path, std::size_t max_bytes,
                                   FinalLink final_link) {
  VREL_TRY_ASSIGN(Fd fd, open_regular(path, final_link));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  const auto too_large = [&] {
    return std::unexpected(IoError::invalid_data(path.string() + ": larger than " + std::to_string(max_bytes) +
                                                 " bytes"));
  };
  // The fstat size allows an early refusal before anything is read.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return too_large();
  }
  // The file may grow after the fstat: one byte past the bound tells. The
  // buffer grows with what arrives, so a large bound costs nothing unused.
  const std::size_t limit = max_bytes + 1;
  std::string bytes;
  std::size_t got = 0;
  for (;;) {
    // The buffer is full. Reading stops once it holds limit bytes; otherwise the buffer grows to
    // the largest of double, one block, or size plus one, capped at limit. E.g. size 100, max
    // 1000: wanted is 65536, and the resize gives min(1001, 65536) = 1001.
    if (got == bytes.size()) {
      if (got == limit) break;
      const std::size_t wanted =
          std::max<std::size_t>({got * 2, kBlock, static_cast<std::size_t>(st.st_size) + 1});
      bytes.resize(std::min(limit, wanted));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, path.string()));
    }
    // End of file: got is the file's length, unless the loop already stopped at limit.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Reaching limit means a byte past max_bytes arrived: with max 10, an eleventh byte lands here.
  if (got > max_bytes) {
    return too_large();
  }
  // Cuts the zero-filled unread part of the buffer.
  bytes.resize(got);
  return bytes;
}

IoResult<std::string> read_start(const Fd& fd, std::size_t max_bytes) {
  // The buffer holds max_bytes up front; with 0 the loop never runs and the result is empty.
  std::string bytes(max_bytes, '\0');
  std::size_t got = 0;
  while (got < max_bytes) {
    const std::size_t wanted = max_bytes - got;
    // pread at offset got reads from the file's start and neither uses nor moves the descriptor's
    // offset.
    ssize_t n = ::pread(fd.get(), bytes.data() + got, wanted, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "read"));
    }
    got += static_cast<std::size_t>(n);
    // Fewer bytes than asked ends the read, so a zero-byte read at end of file stops here too.
    if (static_cast<std::size_t>(n) < wanted) break;
  }
  bytes.resize(got);
  return bytes;
}

IoResult<void> write_start(const Fd& fd, std::string_view bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    // pwrite at offset put writes over the start; bytes of the file past bytes.size() stay.
    ssize_t n = ::pwrite(fd.get(), bytes.data() + put, bytes.size() - put, static_cast<off_t>(put));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, "write"));
    }
    put += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<OpenFileStatus> status_of(const Fd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(IoError::from_errno(errno, "fstat"));
  }
  return OpenFileStatus{static_cast<std::uintmax_t>(st.st_nlink), static_cast<std::uintmax_t>(st.st_size)};
}

IoResult<void> remove_empty_directory(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  return {};
}

IoResult<std::string> read_regular_text(const std::filesystem::path& path, std::size_t max_bytes,
                                        FinalLink final_link) {
  return as_text(read_regular(path, max_bytes, final_link));
}

IoResult<Fd> open_regular_for_update(const std::filesystem::path& path) {
  return open_only_regular(path, O_RDWR | O_NOFOLLOW);
}

IoResult<void> create_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    return {};
  }
  // errno is saved first because the following stat may overwrite it.
  const int err = errno;
  struct stat st {};
  // stat follows links, so a link to a directory also counts as a directory already there.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return {};
  }
  // The mkdir errno is reported, e.g. EEXIST when a file or other non-directory stands there.
  return std::unexpected(IoError::from_errno(err, path.string()));
}

IoResult<void> truncate_regular(const std::filesystem::path& path) {
  // A FIFO without a reader refuses O_WRONLY | O_NONBLOCK at once (ENXIO).
  VREL_TRY_ASSIGN(Fd fd, open_only_regular(path, O_WRONLY | O_NOFOLLOW));
  if (::ftruncate(fd.get(), 0) != 0) {
    return std::unexpected(IoError::from_errno(errno, path.string()));
  }
  return {};
}

IoResult<void> remove_files_in(const std::filesystem::path& dir,
                               const std::function<bool(std::string_view name)>& wanted) {
  // O_NOFOLLOW with O_DIRECTORY refuses a link in dir's place.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(IoError::from_errno(errno, dir.string()));
  }
  // Until fdopendir succeeds fd still owns the descriptor, so a failure here closes it.
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) {
    return std::unexpected(IoError::from_errno(errno, dir.string()));
  }
  const int dir_fd = fd.release();  // closedir closes it
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // unlinkat without AT_REMOVEDIR refuses a directory and never follows a link.
    if (name != "." && name != ".." && wanted(name)) {
      (void)::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
  ::closedir(listing);
  return {};
}

// read_all gets an empty context, so its error message has no heading.
IoResult<std::string> read_stdin_text() { return as_text(read_all(STDIN_FILENO, {})); }

IoResult<void> write_all(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno, context));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<LineReader> LineReader::open(const std::filesystem::path& path, FinalLink final_link) {
  VREL_TRY_ASSIGN(Fd fd, open_regular(path, final_link));
  // The descriptor is moved in, and the reader owns and closes it.
  return LineReader(std::move(fd));
}

IoResult<bool> LineReader::fill() {
  // Keep the unread tail at the front, then append one block.
  buffer_.erase(0, pos_);
  // After the erase the unread tail starts at 0; next_line_view relies on this when it sets
  // searched.
  pos_ = 0;
  std::size_t old_size = buffer_.size();
  // A whole block is added first; read fills part of it and the size is cut to what arrived.
  buffer_.resize(old_size + kBlock);
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer_.data() + old_size, kBlock);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int err = errno;
      // On an error the empty block is dropped and done_ is set, so the error is reported once and
      // later calls return nothing.
      buffer_.resize(old_size);
      done_ = true;
      return std::unexpected(IoError::from_errno(err, "read"));
    }
    buffer_.resize(old_size + static_cast<std::size_t>(n));
    // True when bytes arrived; a zero-byte read (end of file) gives false.
    return n > 0;
  }
}

IoResult<bool> LineReader::next_line(std::string& line) {
  VREL_TRY_ASSIGN(auto view, next_line_view());
  if (!view) {
    return false;
  }
  line.assign(*view);
  return true;
}

IoResult<std::optional<std::string_view>> LineReader::next_line_view() {
  if (done_) {
    return std::nullopt;
  }
  std::size_t searched = pos_;
  for (;;) {
    std::size_t nl = buffer_.find('\n', searched);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      // end > pos_ keeps an empty line from looking before its own start.
      if (end > pos_ && buffer_[end - 1] == '\r') {
        --end;
      }
      std::string_view line(buffer_.data() + pos_, end - pos_);
      // The view points into buffer_ and stays valid only until a fill erases or resizes it.
      pos_ = nl + 1;
      return line;
    }
    // The tail from pos_ has no newline, so only new bytes need a search. E.g. pos_ 10 and size
    // 30: the 20-byte tail moves to 0..20 and the search resumes at 20.
    searched = buffer_.size() - pos_;  // where the kept tail ends after fill()
    VREL_TRY_ASSIGN(bool more, fill());
    if (!more) {
      done_ = true;
      // Nothing follows the last newline, as with an empty file or one ending in "\n", so no extra
      // empty line is returned.
      if (pos_ == buffer_.size()) {
        return std::nullopt;
      }
      // A last line without "\n" is returned whole; the "\r" check made for other lines is not
      // applied here.
      std::string_view line(buffer_.data() + pos_, buffer_.size() - pos_);
      pos_ = buffer_.size();
      return line;
    }
  }
}

}  // namespace platform::files
