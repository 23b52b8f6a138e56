// Error values of the operating-system layer and the TRY macros that pass
// them up. Failures are values: a function that can fail returns
// std::expected<T, E>; not-found is a kind, not a separate channel.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

enum class ErrorKind {
  NotFound,
  InvalidData,
  UnexpectedEof,
  Other,
};

// An I/O error: what kind it is and a human-readable message.
struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // with its context: "open x: No such file or directory"
  std::string os_text = {};  // the operating system's text alone; empty when not from the OS

  // The operating system's text without the context, else the message.
  const std::string& reason() const { return os_text.empty() ? message : os_text; }

  // From an errno value, with the context prepended ("open x: No such file").
  static IoError from_errno(int err, std::string_view context = {});
  static IoError from_error_code(const std::error_code& ec, std::string_view context = {});
  static IoError invalid_data(std::string message) {
    return {ErrorKind::InvalidData, std::move(message)};
  }
  static IoError eof(std::string message) { return {ErrorKind::UnexpectedEof, std::move(message)}; }
  static IoError other(std::string message) { return {ErrorKind::Other, std::move(message)}; }
};

template <typename T>
using IoResult = std::expected<T, IoError>;

}  // namespace platform

#define VREL_CONCAT_INNER(a, b) a##b
#define VREL_CONCAT(a, b) VREL_CONCAT_INNER(a, b)

// Returns the error of `expr` (an expected) from the calling function.
#define VREL_TRY(expr)                                             \
  do {                                                             \
    auto&& vrel_try_result_ = (expr);                              \
    if (!vrel_try_result_) {                                       \
      return std::unexpected(std::move(vrel_try_result_).error()); \
    }                                                              \
  } while (false)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define VREL_TRY_ASSIGN(lhs, expr) VREL_TRY_ASSIGN_IMPL(VREL_CONCAT(vrel_try_, __LINE__), lhs, expr)
#define VREL_TRY_ASSIGN_IMPL(tmp, lhs, expr)          \
  auto&& tmp = (expr);                                \
  if (!tmp) {                                         \
    return std::unexpected(std::move(tmp).error());   \
  }                                                   \
  lhs = std::move(*tmp)
