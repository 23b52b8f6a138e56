// Text rules shared by the modules: UTF-8 validity, Unicode White_Space
// trimming, cuts between code points, the lossy text of a path and the
// quoted (debug) form of a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace common::text {

bool is_valid_utf8(std::string_view bytes);
// Every byte that starts no well-formed sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The Unicode White_Space property (25 code points).
bool is_white_space(char32_t cp);
// `text` without White_Space characters at either end. `text` must be valid UTF-8.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);
// The longest start of `text` of at most `max_bytes` that ends between two
// code points. `text` must be valid UTF-8.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The path as UTF-8 text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The text in double quotes with escapes, as a diagnostic shows it: \t \r \n
// \0 \\ \" escaped; control, format, unassigned, private-use, separator
// (except U+0020) and grapheme-extending code points as \u{hex}; the rest as is.
// Bytes that are not UTF-8 are shown as U+FFFD.
std::string quoted(std::string_view text);

// Decodes the UTF-8 text into code points (invalid bytes as U+FFFD).
std::u32string decode(std::string_view text);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace common::text
