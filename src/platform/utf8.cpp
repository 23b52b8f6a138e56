/*
 * Tests and repairs UTF-8 by pairing a quick ASCII scan with utf8proc, which decodes one sequence
 * and reports its byte count. is_valid_utf8 alternates ASCII runs with single decoded sequences
 * and stops at the first rejected one; to_valid_utf8 copies accepted sequences and replaces each
 * rejected byte.
 */
#include "platform/utf8.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// The length of the well-formed sequence at the start of `bytes`, or 0.
std::size_t valid_prefix(std::string_view bytes) {
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                                        static_cast<utf8proc_ssize_t>(bytes.size()), &cp);
  // A negative error code from utf8proc_iterate becomes 0, the caller's sign of a malformed start.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

std::size_t ascii_prefix(std::string_view bytes) {
  std::size_t at = 0;
  // Eight bytes at a time while none has its high bit set.
  while (at + 8 <= bytes.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    // The mask keeps each byte's top bit, so any non-ASCII byte makes the word nonzero whatever
    // the byte order; the byte loop below then finds which one.
    if ((word & 0x8080808080808080ULL) != 0) {
      break;
    }
    at += 8;
  }
  while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) {
    ++at;
  }
  return at;
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    bytes.remove_prefix(ascii_prefix(bytes));
    if (bytes.empty()) {
      break;
    }
    std::size_t n = valid_prefix(bytes);
    if (n == 0) {
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t n = valid_prefix(bytes);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a truncated sequence such as E2 82 yields two replacement
      // characters.
      n = 1;
    } else {
      out.append(bytes.substr(0, n));
    }
    bytes.remove_prefix(n);
  }
  return out;
}

}  // namespace platform
