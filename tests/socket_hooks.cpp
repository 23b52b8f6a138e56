/*
 * Catches the socket calls of a program linked with `ld --wrap`. Each `__wrap_` function loads the
 * pointer set by Installed, calls the matching hook if one is set, and then forwards to the
 * `__real_` libc function. The exception is an ioctl asking for SIOCOUTQ, which a hook can answer
 * itself. The port helpers decode addresses for hooks that pick sockets by port.
 */
#include "socket_hooks.hpp"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>

namespace socket_hooks {

extern "C" {
// With --wrap, the linker binds these names to the original libc functions.
int __real_connect(int fd, const sockaddr* address, socklen_t length);
ssize_t __real_sendmsg(int fd, const msghdr* message, int flags);
int __real_ioctl(int fd, unsigned long request, void* argument);
int __real_close(int fd);
}

namespace {

// The pointer is atomic so that threads making socket calls read installs and removals without a
// data race. It points into the live Installed object.
std::atomic<const Hooks*> installed{nullptr};

}  // namespace

// Only one set is in place at a time: a second Installed replaces the pointer, and either
// destructor clears it.
Installed::Installed(Hooks hooks) : hooks_(std::move(hooks)) { installed = &hooks_; }

Installed::~Installed() { installed = nullptr; }

int port_of(const sockaddr* address) {
  if (address == nullptr) return -1;
  // ntohs turns the port from network byte order into a plain number.
  if (address->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  return -1;
}

int listening_port(int fd) {
  int listening = 0;
  socklen_t length = sizeof listening;
  // SO_ACCEPTCONN is nonzero only on a listening socket; any other socket, or a failed query,
  // gives -1.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) return -1;
  sockaddr_storage address{};
  length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return port_of(reinterpret_cast<const sockaddr*>(&address));
}

int peer_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return port_of(reinterpret_cast<const sockaddr*>(&address));
}

extern "C" {

int __wrap_connect(int fd, const sockaddr* address, socklen_t length) {
  if (const Hooks* hooks = installed.load(); hooks != nullptr && hooks->before_connect) {
    hooks->before_connect(fd, address);
  }
  return __real_connect(fd, address, length);
}

ssize_t __wrap_sendmsg(int fd, const msghdr* message, int flags) {
  const ssize_t sent = __real_sendmsg(fd, message, flags);
  // The hook sees the count sendmsg returned, which may be -1.
  if (const Hooks* hooks = installed.load(); hooks != nullptr && hooks->after_sendmsg) {
    hooks->after_sendmsg(fd, static_cast<long>(sent));
  }
  return sent;
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  // The optional third argument is read as a pointer, which is what SIOCOUTQ writes its count
  // through.
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (const Hooks* hooks = installed.load(); hooks != nullptr && hooks->before_ioctl) {
    hooks->before_ioctl(fd, request);
  }
  // The pointer is loaded again, so hooks removed while before_ioctl ran are no longer used.
  if (const Hooks* hooks = installed.load(); hooks != nullptr && hooks->fake_unacknowledged && request == SIOCOUTQ) {
    if (const std::optional<int> bytes = hooks->fake_unacknowledged(fd)) {
      *static_cast<int*>(argument) = *bytes;
      return 0;
    }
  }
  return __real_ioctl(fd, request, argument);
}

int __wrap_close(int fd) {
  if (const Hooks* hooks = installed.load(); hooks != nullptr && hooks->before_close) {
    hooks->before_close(fd);
  }
  return __real_close(fd);
}

}  // extern "C"

}  // namespace socket_hooks
