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
  return {kind_of_errno(err), with_context(context, std::generic_category().message(err)), err};
}

IoError IoError::from_error_code(const std::error_code& ec, std::string_view context) {
  const bool os =
      ec.category() == std::generic_category() || ec.category() == std::system_category();
  return {os ? kind_of_errno(ec.value()) : ErrorKind::Other, with_context(context, ec.message()),
          os ? ec.value() : 0};
}

std::string IoError::os_text() const {
  return os_error != 0 ? std::generic_category().message(os_error) : message;
}

}  // namespace platform
