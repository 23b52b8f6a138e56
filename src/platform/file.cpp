/*
 * Reads and writes whole files through raw descriptors. A local owner closes each descriptor on
 * every early return. read_text runs read_bytes and then checks its bytes for UTF-8. write_bytes
 * creates or truncates the file and writes until every byte is out. It then closes the descriptor
 * itself, so a failure of that close is reported too.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/utf8.hpp"

namespace platform::file {

namespace {

// Owns an open descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

IoResult<std::string> read_bytes(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of any program started by exec.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(IoError::from_errno(errno, "open " + path.string()));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        // An interrupted read has read nothing, so it is simply tried again.
        continue;
      }
      return std::unexpected(IoError::from_errno(errno, "read " + path.string()));
    }
    // A zero-byte read is the end of the file; an empty file gives an empty string.
    if (got == 0) {
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

IoResult<std::string> read_text(const std::filesystem::path& path) {
  VREL_TRY_ASSIGN(std::string bytes, read_bytes(path));
  if (!is_valid_utf8(bytes)) {
    return std::unexpected(IoError::invalid_data("stream did not contain valid UTF-8"));
  }
  return bytes;
}

IoResult<void> write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // Mode 0666 is reduced by the process umask, e.g. umask 022 gives 0644.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    return std::unexpected(IoError::from_errno(errno, "create " + path.string()));
  }
  while (!bytes.empty()) {
    ssize_t put = ::write(fd.get(), bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::from_errno(errno, "write " + path.string()));
    }
    // A short write drops only what was written, so the rest goes out on the next pass.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  // release hands the descriptor over so the owner does not close it a second time; a failing
  // close is returned even after every write succeeded.
  if (::close(fd.release()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "close " + path.string()));
  }
  return {};
}

}  // namespace platform::file
