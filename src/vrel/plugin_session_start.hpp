// The SessionStart hook's rules: publishing VREL and LIVE in the env member
// of Claude Code's settings, and reading VREL back from an environment script.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace vrel::plugin_session_start {

// Nothing when `settings` is not an object or its env already holds VREL ==
// `vrel` and LIVE == `live` as texts; else the whole document with both set
// (members keep their places; missing ones are added last; a missing or
// non-object env becomes {"VREL": vrel, "LIVE": live}).
std::optional<common::json::Json> compute_settings_update(const common::json::Json& settings,
                                                          std::string_view vrel, std::string_view live);

// The value of the last line that starts with `export VREL="` and holds a
// closing double quote; nothing when there is none.
std::optional<std::string> parse_vrel(std::string_view script);

}  // namespace vrel::plugin_session_start
