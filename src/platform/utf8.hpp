// UTF-8 validity, the one text rule the operating-system layer needs itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The length of the run of ASCII bytes `bytes` starts with (eight bytes at a
// time): the fast path of every UTF-8 check.
std::size_t ascii_prefix(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every byte that does not start a well-formed sequence replaced
// by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace platform
