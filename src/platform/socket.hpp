// Loopback TCP sockets: a listening socket bound by the system, a connected
// stream, and one poll(2) for readability. Owners close their descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace platform::socket {

// An IPv4 or IPv6 address with a port.
class SocketAddress {
 public:
  // "a.b.c.d:port" or "[v6]:port"; nothing for any other text.
  static std::optional<SocketAddress> parse(std::string_view text);
  static SocketAddress from_native(const sockaddr_storage& storage, socklen_t length);

  // "127.0.0.1:4242", "[::1]:4242".
  std::string text() const;
  std::uint16_t port() const;
  const sockaddr* native() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t native_length() const { return length_; }

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

using platform::Fd;

// A connected TCP stream. Reads and writes block; an optional read deadline
// bounds every read that follows, an optional write deadline every write
// (an expired deadline fails the call).
class TcpStream {
 public:
  explicit TcpStream(Fd fd) : fd_(std::move(fd)) {}

  // Connects without blocking longer than `timeout`; the stream blocks
  // without a limit afterwards.
  static IoResult<TcpStream> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

  IoResult<void> set_nodelay(bool on);
  // Bounds all later reads by one instant of the monotonic clock; nullopt lifts it.
  void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    read_deadline_ = deadline;
  }

  // Bounds all later writes by one instant of the monotonic clock; nullopt lifts it.
  void set_write_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    write_deadline_ = deadline;
  }

  // Writes all bytes (short writes continued, EINTR retried); MSG_NOSIGNAL, so
  // a closed peer is an error, never a signal. A passed write deadline is
  // Other ("send: timed out"); the bytes may then be partly written.
  IoResult<void> write_all(std::string_view bytes);
  // The same for the pieces in order, handed over together (one writev as
  // long as they fit the socket's buffer).
  IoResult<void> write_all(std::span<const std::string_view> pieces);
  // Nothing is buffered here: succeeds at once.
  IoResult<void> flush() { return {}; }
  // Fills `buffer` with exactly `size` bytes; an early end of the stream is
  // UnexpectedEof, a passed read deadline Other ("timed out").
  IoResult<void> read_exact(char* buffer, std::size_t size);
  // One read of what has arrived, without waiting and whatever the read
  // deadline: the bytes put in `buffer` (0 when none have arrived yet); the
  // end of the stream is UnexpectedEof.
  IoResult<std::size_t> read_arrived(char* buffer, std::size_t size);
  // Closes our sending side (the peer reads end of stream).
  void shutdown_write();

  // Waits until the peer's system has acknowledged the first of the bytes
  // written on this stream (true, at once when none were written), or until
  // `deadline` (false); an error when the connection ended first (the peer
  // reset or closed it). The bytes after it may still wait for the peer's
  // reads. On loopback the first bytes are acknowledged within their write,
  // so this mostly returns at once.
  IoResult<bool> wait_first_acknowledged(std::chrono::steady_clock::time_point deadline);

  // How the peer ended the stream, as await_end saw it.
  enum class End { Closed, Reset, TimedOut };
  // Reads and discards what arrives until the peer closes (Closed), resets
  // the connection or fails it (Reset), or `deadline` passes (TimedOut).
  End await_end(std::chrono::steady_clock::time_point deadline);

  // Closes the connection at once with a reset (SO_LINGER 0): the peer reads
  // an error, not the end of the stream. The stream is empty afterwards.
  void reset();

  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
  std::optional<std::chrono::steady_clock::time_point> write_deadline_;
  std::size_t written_ = 0;  // bytes handed to the system so far
};

// A listening TCP socket.
class TcpListener {
 public:
  // Binds 127.0.0.1 on a port the system chooses and listens. The listening
  // socket does not block: accept() with nothing waiting fails.
  static IoResult<TcpListener> bind_loopback();

  IoResult<SocketAddress> local_address() const;
  // Accepts one waiting connection as a blocking stream.
  IoResult<TcpStream> accept() const;
  // The same, with nothing when no connection is waiting; any other failure
  // (a connection aborted while queued, say) is an error.
  IoResult<std::optional<TcpStream>> accept_waiting() const;
  // Closes the listening socket; the connections still queued are reset.
  void close() { fd_ = Fd(); }
  int fd() const { return fd_.get(); }

 private:
  explicit TcpListener(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Exactly one poll(2) of `fd` for POLLIN with `timeout_ms` (0 returns at
// once): true only when poll reports the descriptor readable. A timeout or a
// poll error (EINTR included) is false.
bool poll_readable(int fd, std::int32_t timeout_ms);

// Waits until one of `fds` is readable, hung up or failed, or until
// `deadline` (EINTR waits on); a failing poll returns at once.
void wait_any_readable(std::span<const int> fds, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::socket
