// Path comparison by components, the way the tool's records mean it: the
// path's text split at '/', not std::filesystem::path::operator==, which
// tells "a/b/" from "a/b" and "a/./b" from "a/b". On this platform a
// backslash is an ordinary character of a file name, not a separator.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace common::paths {

// The components of a path: "/" for a root, then the names between
// separators. Repeated separators, a trailing separator and "." components
// after the first make no difference; a leading "." and every ".." stay.
// "/a//b/./c/" -> {"/", "a", "b", "c"}; "./a" -> {".", "a"}; "" -> {}.
std::vector<std::string> components(const std::filesystem::path& path);

// Whether the two paths have the same components (letter case counts).
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The last component when it is a name: "/x/other-repo/" -> "other-repo";
// nothing for "/", "", ".", or a path ending in "..".
std::optional<std::string> final_name(const std::filesystem::path& path);

}  // namespace common::paths
