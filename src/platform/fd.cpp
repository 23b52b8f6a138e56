/*
 * Closes the owned descriptor in the destructor, and in move assignment closes the current one
 * before taking the other's.
 */
#include "platform/fd.hpp"

#include <unistd.h>

namespace platform {

Fd::~Fd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.release();
  }
  return *this;
}

}  // namespace platform
