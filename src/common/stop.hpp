// A stop of the program: a fixed message and its cause. Thrown by stop(),
// caught by the self-check runner (the check fails with it) and by guarded
// steps, which catch any exception.
#pragma once

#include <stdexcept>
#include <string>

namespace common {

class Stop : public std::runtime_error {
 public:
  Stop(std::string message, std::string cause);
  const std::string& message() const { return message_; }
  const std::string& cause() const { return cause_; }

 private:
  std::string message_;
  std::string cause_;
};

// Stops the program with `message`; `cause` is the underlying error, if any.
// The full text is "message: cause", or the message alone.
[[noreturn]] void stop(std::string message, std::string cause = {});

}  // namespace common
