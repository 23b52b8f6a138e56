/*
 * Implements the text rules on top of utf8proc. A code-point reader turns any invalid byte into
 * U+FFFD of length 1, and trimming, decoding and quoting are built on it. Cuts land only between
 * code points. decode feeds quoted, which first escapes the named characters and then decides the
 * rest by Unicode category. Validity checks are handed to the platform layer.
 */
#include "common/text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include "platform/utf8.hpp"

namespace common::text {

namespace {

// One code point at the start of `text`: its value and length; an invalid
// byte reads as U+FFFD of length 1.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text) {
  utf8proc_int32_t cp = 0;
  // utf8proc_iterate returns the sequence length, or a non-positive value for a malformed or empty
  // start; that case yields one replacement of length 1, so callers always advance.
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                        static_cast<utf8proc_ssize_t>(text.size()), &cp);
  if (n <= 0) {
    return {U'\uFFFD', 1};
  }
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

// A byte that continues a code point begun before it.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool is_grapheme_extend(char32_t cp) {
  if (cp >= 0x1F3FB && cp <= 0x1F3FF) {  // emoji modifiers: EXTEND in utf8proc, not Grapheme_Extend
    return false;
  }
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTEND;
}

bool needs_unicode_escape(char32_t cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      // Of the space separators, only the ordinary space is shown as is; U+00A0, for one, is
      // escaped.
      return cp != U' ';
    default:
      // Other categories are escaped only when the character extends a grapheme, such as a
      // combining mark.
      return is_grapheme_extend(cp);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return platform::is_valid_utf8(bytes); }

std::string to_valid_utf8(std::string_view bytes) { return platform::to_valid_utf8(bytes); }

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_end(std::string_view text) {
  // Step back over whole code points from the end.
  while (!text.empty()) {
    // Starts at the last byte and walks back over continuation bytes to the lead byte of the final
    // code point.
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(text[start])) {
      --start;
    }
    auto [cp, n] = next_code_point(text.substr(start));
    // If the decoded length does not reach the end, the tail was not one whole code point, so
    // trimming stops rather than cut inside it.
    if (start + n != text.size() || !is_white_space(cp)) {
      break;
    }
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    auto [cp, n] = next_code_point(text);
    if (!is_white_space(cp)) {
      break;
    }
    text.remove_prefix(n);
  }
  return trim_end(text);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) {
    return text;
  }
  // The byte just past the cut begins a code point once no continuation is.
  std::size_t cut = max_bytes;
  // Example: for "aé" (61 C3 A9) and max_bytes 2, text[2] is a continuation byte, so cut steps
  // back to 1 and the result is "a".
  while (cut > 0 && is_continuation(text[cut])) {
    --cut;
  }
  return text.substr(0, cut);
}

std::string path_text(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

std::u32string decode(std::string_view text) {
  std::u32string out;
  while (!text.empty()) {
    auto [cp, n] = next_code_point(text);
    out.push_back(cp);
    text.remove_prefix(n);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  // utf8proc_encode_char writes at most four bytes and returns how many it wrote.
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char32_t cp : decode(text)) {
    switch (cp) {
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (needs_unicode_escape(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
  return out;
}

}  // namespace common::text
