// Shared pieces of a session hand-off: a same-file test, the tool's install
// path from Claude Code's installed-plugins manifest, and the names of the
// hand-off environment variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/json.hpp"

namespace common::handoff {

inline constexpr std::string_view TRAMPOLINE_GUARD_ENV = "ZYK_TRAMPOLINE_GUARD";
inline constexpr std::string_view WRAPPER_HANDOFF_ENV = "ZYK_WRAPPER_HANDOFF";
inline constexpr std::string_view HANDOFF_CHILD_ENV = "VREL_HANDOFF_CHILD";
inline constexpr std::string_view UNDER_WRAPPER_ENV = "VREL_UNDER_WRAPPER";

// The tool's own plugin id in the manifest.
inline constexpr std::string_view PLUGIN_ID = "zyk@dravix";

// True when the paths have the same components (no file system touched), or
// both resolve to the same canonical path; false when either cannot be resolved.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// manifest["plugins"]["zyk@dravix"][0]["installPath"] when every step is of
// the right kind; a view into `manifest`.
std::optional<std::string_view> extract_install_path(const json::Json& manifest);

}  // namespace common::handoff
