// Hooks in the socket calls of the code linked into the test program, which
// is linked with `ld --wrap` for connect, sendmsg, ioctl and close: a test
// can hold a call at the moment it would be made (or just after it), to
// widen a window between two threads that the system seldom leaves open,
// or make the acknowledgement of a stream's bytes look late.
// The hooks run on the calling thread; any call the test does not look for
// passes straight through.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>

namespace socket_hooks {

struct Hooks {
  // Before connect(2).
  std::function<void(int fd, const sockaddr* address)> before_connect;
  // After sendmsg(2) returned `sent`.
  std::function<void(int fd, long sent)> after_sendmsg;
  // Before ioctl(2).
  std::function<void(int fd, unsigned long request)> before_ioctl;
  // Before close(2).
  std::function<void(int fd)> before_close;
  // For ioctl(SIOCOUTQ) on `fd`, after before_ioctl: a count it gives is
  // reported as the bytes still unacknowledged in place of what the system
  // would tell; nothing lets the call through.
  std::function<std::optional<int>(int fd)> fake_unacknowledged;
};

// Puts `hooks` in place for its lifetime (one at a time, in this process).
// The test ends the threads that may call them before it goes.
class Installed {
 public:
  explicit Installed(Hooks hooks);
  ~Installed();
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  Hooks hooks_;
};

// The local port of the socket `fd` when it is a listening TCP socket.
int listening_port(int fd);
// The port of an IPv4 or IPv6 socket address.
int port_of(const sockaddr* address);
// The remote port of a connected socket; -1 when it has none.
int peer_port(int fd);

}  // namespace socket_hooks
