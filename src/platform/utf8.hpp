// UTF-8 validity, the one text rule the operating-system layer needs itself.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every byte that does not start a well-formed sequence replaced
// by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace platform
