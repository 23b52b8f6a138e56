/*
 * Builds IoError values from errno numbers and std::error_code. ENOENT and ENOTDIR map to
 * NotFound, EINVAL and EILSEQ to InvalidData, and every other value to Other.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EINVAL:
    case EILSEQ:
      return ErrorKind::InvalidData;
    default:
      return ErrorKind::Other;
  }
}

std::string with_context(std::string_view context, std::string detail) {
  if (context.empty()) {
    return detail;
  }
  return std::string(context) + ": " + detail;
}

}  // namespace

IoError IoError::from_errno(int err, std::string_view context) {
  std::string text = std::generic_category().message(err);
  return {kind_of_errno(err), with_context(context, text), text};
}

IoError IoError::from_error_code(const std::error_code& ec, std::string_view context) {
  // Only the generic and system categories hold errno values; a number from any other category
  // means something else, so it becomes Other.
  ErrorKind kind = ec.category() == std::generic_category() || ec.category() == std::system_category()
                       ? kind_of_errno(ec.value())
                       : ErrorKind::Other;
  return {kind, with_context(context, ec.message()), ec.message()};
}

}  // namespace platform
