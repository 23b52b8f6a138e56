/*
 * Builds the Stop exception, whose what() text joins message and cause, and throws it from stop().
 */
#include "common/stop.hpp"

namespace common {

namespace {

// With an empty cause the text is the message alone.
std::string full_text(const std::string& message, const std::string& cause) {
  return cause.empty() ? message : message + ": " + cause;
}

}  // namespace

Stop::Stop(std::string message, std::string cause)
    : std::runtime_error(full_text(message, cause)),
      message_(std::move(message)),
      cause_(std::move(cause)) {}

void stop(std::string message, std::string cause) {
  throw Stop(std::move(message), std::move(cause));
}

}  // namespace common
