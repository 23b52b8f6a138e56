/*
 * Wraps POSIX TCP sockets: it parses and prints IPv4 and IPv6 addresses, connects within a time
 * limit, sends and receives with optional deadlines, and offers a loopback listener. Deadlines are
 * steady-clock time points that millis_until turns into poll timeouts, so repeated waits after
 * EINTR or partial transfers share one overall bound instead of each getting a fresh one. A
 * stream's write_deadline_ and read_deadline_ switch its sends to non-blocking attempts and put a
 * poll before its receives. written_ counts every byte sent, and wait_first_acknowledged compares
 * it with the kernel's queue of unacknowledged bytes. Failures come back as IoResult, except in
 * shutdown_write, reset and wait_any_readable, which drop them.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace platform::socket {

namespace {

using Clock = std::chrono::steady_clock;

IoError last_error(std::string_view context) { return IoError::from_errno(errno, context); }

// Milliseconds from now to `deadline`, 0 when passed, capped for poll(2).
int millis_until(Clock::time_point deadline) {
  // Rounding up keeps poll from returning early while time remains: 2.1 ms left gives 3, and 0.3
  // ms gives 1 rather than 0. The cap exists because poll takes an int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) {
    return 0;
  }
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// SO_SNDTIMEO, which also bounds a blocking connect(2); zero lifts it.
IoResult<void> set_send_timeout(int fd, std::chrono::microseconds timeout) {
  timeval value{};
  // Splits the microseconds into whole seconds and a remainder: 2,500,000 us gives tv_sec 2 and
  // tv_usec 500000.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
    return std::unexpected(last_error("setsockopt SO_SNDTIMEO"));
  }
  return {};
}

// Waits until `fd` reports `events` or `deadline` passes (false); EINTR
// waits on.
IoResult<bool> poll_until(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    // The timeout is recomputed from the deadline on each pass, so an EINTR retry does not stretch
    // the wait.
    int ready = ::poll(&entry, 1, millis_until(deadline));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return std::unexpected(last_error("poll"));
    }
    return ready > 0;
  }
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The length check runs before parsing. "65536" passes it and is then refused by the value
  // check, and "8a" is refused because parsing does not reach the end.
  if (text.empty() || text.size() > 5) {
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// ---- SocketAddress ----------------------------------------------------------

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress address;
  // Bracketed form: "[::1]:80" has "]:" at index 4, so the host is "::1" (from index 1, 3
  // characters) and the port text starts at index 6.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) {
      return std::nullopt;
    }
    v6.sin6_port = htons(*port);
    // length_ records how many bytes of storage_ hold the address, and that byte count is what
    // connect is given.
    std::memcpy(&address.storage_, &v6, sizeof v6);
    address.length_ = sizeof v6;
    return address;
  }
  // The last colon splits host from port. An unbracketed "::1:80" yields host "::1", which the
  // IPv4 inet_pton then refuses.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // inet_pton takes only the strict dotted quad (no "1.2.3", no leading blanks).
  if (!port || host.empty() || ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) {
    return std::nullopt;
  }
  v4.sin_port = htons(*port);
  std::memcpy(&address.storage_, &v4, sizeof v4);
  address.length_ = sizeof v4;
  return address;
}

SocketAddress SocketAddress::from_native(const sockaddr_storage& storage, socklen_t length) {
  SocketAddress address;
  address.storage_ = storage;
  address.length_ = length;
  return address;
}

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    // IPv6 hosts are bracketed, so the port's colon stays unambiguous and the text has the form
    // parse accepts.
    return fmt::format("[{}]:{}", host, port());
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage_);
  ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, port());
}

std::uint16_t SocketAddress::port() const {
  if (storage_.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

// ---- TcpStream --------------------------------------------------------------

IoResult<TcpStream> TcpStream::connect(const SocketAddress& address,
                                       std::chrono::milliseconds timeout) {
  // A blocking connect bounded by the send timeout: on loopback it is done
  // within the call, with fewer system calls than a non-blocking one.
  const auto deadline = Clock::now() + timeout;
  Fd fd{::socket(address.native()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd.valid()) {
    return std::unexpected(last_error("socket"));
  }
  // Zero would mean no limit: the shortest limit stands in for it.
  VREL_TRY(set_send_timeout(fd.get(), std::max(std::chrono::microseconds(timeout), std::chrono::microseconds(1))));
  // A blocking connect that runs past SO_SNDTIMEO fails with EINPROGRESS, which is why that errno
  // is read as a timeout here rather than as a pending attempt.
  if (::connect(fd.get(), address.native(), address.native_length()) != 0) {
    if (errno == EINPROGRESS) {
      return std::unexpected(IoError::other("connect: timed out"));
    }
    if (errno != EINTR) {
      return std::unexpected(last_error("connect"));
    }
    // Interrupted: the attempt goes on; wait for its end.
    VREL_TRY_ASSIGN(bool ready, poll_until(fd.get(), POLLOUT, deadline));
    if (!ready) {
      return std::unexpected(IoError::other("connect: timed out"));
    }
    // After POLLOUT, SO_ERROR holds the outcome of the interrupted connect: 0 means it is
    // connected, anything else is its errno.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return std::unexpected(last_error("getsockopt"));
    }
    if (err != 0) {
      return std::unexpected(IoError::from_errno(err, "connect"));
    }
  }
  // The limit is lifted so that later blocking sends are not cut short by the connect's timeout.
  VREL_TRY(set_send_timeout(fd.get(), std::chrono::microseconds(0)));
  return TcpStream{std::move(fd)};
}

IoResult<void> TcpStream::set_nodelay(bool on) {
  int value = on ? 1 : 0;
  if (::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    return std::unexpected(last_error("setsockopt TCP_NODELAY"));
  }
  return {};
}

IoResult<void> TcpStream::write_all(std::string_view bytes) {
  return write_all(std::span<const std::string_view>(&bytes, 1));
}

IoResult<void> TcpStream::write_all(std::span<const std::string_view> pieces) {
  // With a deadline each send takes only what fits at once; the wait for
  // room is a poll bounded by the deadline.
  const int flags = MSG_NOSIGNAL | (write_deadline_ ? MSG_DONTWAIT : 0);
  // At most eight pieces go into one sendmsg. Later pieces are sent in following rounds.
  constexpr std::size_t kBatch = 8;
  std::size_t next = 0;     // the first piece not yet fully written
  std::size_t offset = 0;   // bytes of it already written
  while (next < pieces.size()) {
    std::array<iovec, kBatch> vector{};
    std::size_t count = 0;
    for (std::size_t i = next; i < pieces.size() && count < kBatch; ++i) {
      std::string_view piece = i == next ? pieces[i].substr(offset) : pieces[i];
      vector[count++] = iovec{const_cast<char*>(piece.data()), piece.size()};
    }
    msghdr message{};
    message.msg_iov = vector.data();
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(fd_.get(), &message, flags);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && write_deadline_) {
        VREL_TRY_ASSIGN(bool ready, poll_until(fd_.get(), POLLOUT, *write_deadline_));
        if (!ready) {
          return std::unexpected(IoError::other("send: timed out"));
        }
        continue;
      }
      return std::unexpected(last_error("send"));
    }
    written_ += static_cast<std::size_t>(sent);
    // Step past what went out; empty pieces are passed over too.
    auto left = static_cast<std::size_t>(sent);
    // Trace with pieces "abc", "de", "f", offset 0 and 4 bytes sent: "abc" is passed (left 1),
    // "de" is not (1 < 2), so offset becomes 1 and the next round starts at "e". An empty piece
    // costs 0 and is passed even when left is 0.
    while (next < pieces.size() && left >= pieces[next].size() - offset) {
      left -= pieces[next].size() - offset;
      offset = 0;
      ++next;
    }
    offset += left;
    // A zero-byte send with bytes still pending made no progress; the loop ends here rather than
    // spinning on it.
    if (sent == 0 && next < pieces.size()) {
      return std::unexpected(IoError{ErrorKind::Other, "send: failed to write whole buffer"});
    }
  }
  return {};
}

IoResult<void> TcpStream::read_exact(char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // With a read deadline, recv runs only after poll reports data or an end, so the blocking recv
    // does not outlast the deadline.
    if (read_deadline_) {
      VREL_TRY_ASSIGN(bool ready, poll_until(fd_.get(), POLLIN, *read_deadline_));
      if (!ready) {
        return std::unexpected(IoError::other("read: timed out"));
      }
    }
    ssize_t n = ::recv(fd_.get(), buffer + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_error("recv"));
    }
    // The peer ended before `size` bytes came. The bytes received so far stay in `buffer` but are
    // not reported.
    if (n == 0) {
      return std::unexpected(IoError::eof("failed to fill whole buffer"));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<std::size_t> TcpStream::read_arrived(char* buffer, std::size_t size) {
  for (;;) {
    // MSG_DONTWAIT returns only what has already arrived. A result of 0 from this method means
    // nothing was waiting yet.
    ssize_t n = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
    if (n > 0) {
      return static_cast<std::size_t>(n);
    }
    // A zero-length read also returns 0 from recv, so only a non-empty buffer lets 0 mean the
    // peer's end.
    if (n == 0 && size > 0) {
      return std::unexpected(IoError::eof("failed to fill whole buffer"));
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    }
    if (errno != EINTR) {
      return std::unexpected(last_error("recv"));
    }
  }
}

void TcpStream::shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }

IoResult<bool> TcpStream::wait_first_acknowledged(Clock::time_point deadline) {
  // The bytes not yet acknowledged (SIOCOUTQ) are fewer than those written
  // once the first is acknowledged.
  auto first_acknowledged = [this]() -> IoResult<bool> {
    int bytes = 0;
    if (::ioctl(fd_.get(), SIOCOUTQ, &bytes) != 0) {
      return std::unexpected(last_error("ioctl SIOCOUTQ"));
    }
    // With nothing written there is nothing to wait for. Example: written_ 100 and SIOCOUTQ 60
    // means the first 40 bytes have been acknowledged.
    return written_ == 0 || static_cast<std::size_t>(bytes) < written_;
  };
  // No event tells of an acknowledgement: the queue is looked at again after
  // pauses that double from 50 us up to 2 ms.
  std::chrono::microseconds pause{50};
  for (;;) {
    VREL_TRY_ASSIGN(bool acknowledged, first_acknowledged());
    if (acknowledged) {
      return true;
    }
    // Nothing is sent to a sender: a readable stream has ended.
    pollfd entry{fd_.get(), POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      (void)::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        return std::unexpected(IoError::from_errno(error, "acknowledgement"));
      }
      // An orderly end may have come with the acknowledgement.
      VREL_TRY_ASSIGN(bool acknowledged_at_end, first_acknowledged());
      if (acknowledged_at_end) {
        return true;
      }
      return std::unexpected(IoError::eof("the peer closed before acknowledging"));
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return false;
    }
    // The pause is cut to the time remaining, so a sleep never carries the wait past the deadline.
    const auto wait = std::min<Clock::duration>(pause, deadline - now);
    std::this_thread::sleep_for(wait);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

TcpStream::End TcpStream::await_end(Clock::time_point deadline) {
  char buffer[512];
  for (;;) {
    // A failed poll counts as Reset. Data still arriving is read and dropped until recv reports
    // the orderly end.
    auto ready = poll_until(fd_.get(), POLLIN, deadline);
    if (!ready) {
      return End::Reset;
    }
    if (!*ready) {
      return End::TimedOut;
    }
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
      return End::Closed;
    }
    // EAGAIN after a readiness report simply goes back to poll.
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return End::Reset;
    }
  }
}

void TcpStream::reset() {
  if (!fd_.valid()) {
    return;
  }
  // Linger on with a zero time makes closing this socket abort the connection with a reset and
  // drop unsent data.
  linger immediate{1, 0};
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
  fd_ = Fd();
}

// ---- TcpListener ------------------------------------------------------------

IoResult<TcpListener> TcpListener::bind_loopback() {
  // The listener is non-blocking, so accept gives EAGAIN instead of waiting; accept_waiting turns
  // that into an empty result. Port 0 lets the kernel choose a port, which local_address reads
  // back.
  Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (!fd.valid()) {
    return std::unexpected(last_error("socket"));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(last_error("bind"));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(last_error("listen"));
  }
  return TcpListener{std::move(fd)};
}

IoResult<SocketAddress> TcpListener::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::unexpected(last_error("getsockname"));
  }
  return SocketAddress::from_native(storage, length);
}

IoResult<TcpStream> TcpListener::accept() const {
  for (;;) {
    // Only SOCK_CLOEXEC is passed, so the accepted stream blocks even though the listener does
    // not; on Linux accept4 does not carry O_NONBLOCK over.
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      return TcpStream{Fd{fd}};
    }
    if (errno != EINTR) {
      return std::unexpected(last_error("accept"));
    }
  }
}

IoResult<std::optional<TcpStream>> TcpListener::accept_waiting() const {
  auto stream = accept();
  if (stream) {
    return std::optional<TcpStream>(std::move(*stream));
  }
  if (stream.error().os_error == EAGAIN || stream.error().os_error == EWOULDBLOCK) {
    return std::optional<TcpStream>();
  }
  return std::unexpected(std::move(stream.error()));
}

void wait_any_readable(std::span<const int> fds, Clock::time_point deadline) {
  std::vector<pollfd> entries;
  entries.reserve(fds.size());
  for (int fd : fds) {
    entries.push_back(pollfd{fd, POLLIN, 0});
  }
  // Returns on any readiness, on the deadline, or on a poll error other than EINTR, without saying
  // which; each retry recomputes the timeout.
  while (::poll(entries.data(), entries.size(), millis_until(deadline)) < 0 && errno == EINTR) {
  }
}

bool poll_readable(int fd, std::int32_t timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  // A negative timeout is made 0, so it means no wait rather than poll's wait without end.
  int ready = ::poll(&entry, 1, timeout_ms < 0 ? 0 : timeout_ms);
  return ready > 0 && (entry.revents & POLLIN) != 0;
}

}  // namespace platform::socket
