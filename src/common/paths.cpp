/*
 * Splits a path's native text at '/' into component lists, and compares or inspects paths by those
 * lists rather than by std::filesystem::path equality.
 */
#include "common/paths.hpp"

#include <string_view>

namespace common::paths {

std::vector<std::string> components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> parts;
  std::size_t at = 0;
  if (!text.empty() && text.front() == '/') {
    parts.emplace_back("/");
  }
  while (at < text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string::npos) {
      end = text.size();
    }
    std::string_view name(text.data() + at, end - at);
    // A "." counts only at the very start of a relative path.
    if (!name.empty() && (name != "." || (at == 0 && parts.empty()))) {
      parts.emplace_back(name);
    }
    // Past the last name this puts at beyond the end and the loop stops; "a/" yields {"a"}, with
    // no empty name for the trailing '/'.
    at = end + 1;
  }
  return parts;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

std::optional<std::string> final_name(const std::filesystem::path& path) {
  auto parts = components(path);
  if (parts.empty()) {
    return std::nullopt;
  }
  const std::string& last = parts.back();
  // For "/a/.." the last part is "..", giving nothing; "./" keeps only its leading ".", which also
  // gives nothing.
  if (last == "/" || last == "." || last == "..") {
    return std::nullopt;
  }
  return last;
}

}  // namespace common::paths
