/*
 * Decides whether the env member of Claude Code's settings must be rewritten to hold VREL and
 * LIVE, and reads the last VREL value back from the export lines of a shell script.
 */
#include "vrel/plugin_session_start.hpp"

namespace vrel::plugin_session_start {

namespace {

using common::json::Json;

// True only when the member exists and is a string equal to `expected`; a number, null or nested
// value never matches.
bool member_is_text(const Json& object, std::string_view key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

std::optional<Json> compute_settings_update(const Json& settings, std::string_view vrel, std::string_view live) {
  if (!settings.is_object()) {
    return std::nullopt;
  }
  auto env = settings.find("env");
  // This one test decides both whether the settings may already match and whether env must be
  // replaced outright.
  bool env_is_object = env != settings.end() && env->is_object();
  if (env_is_object && member_is_text(*env, "VREL", vrel) && member_is_text(*env, "LIVE", live)) {
    return std::nullopt;
  }
  Json updated = settings;
  Json& target = updated["env"];  // keeps its place, or is added last
  if (!env_is_object) {
    // A non-object env, such as the string "oops", is discarded whole, together with anything it
    // held.
    target = Json::object();
  }
  // operator[] of an ordered object keeps an existing member's place and
  // appends a missing one.
  target["VREL"] = std::string(vrel);
  target["LIVE"] = std::string(live);
  return updated;
}

std::optional<std::string> parse_vrel(std::string_view script) {
  constexpr std::string_view kPrefix = "export VREL=\"";
  std::optional<std::string> result;
  while (!script.empty()) {
    std::size_t end = script.find('\n');
    std::string_view line = script.substr(0, end);
    // A last line with no newline is still read, because substr with npos takes the rest of the
    // text.
    script = end == std::string_view::npos ? std::string_view{} : script.substr(end + 1);
    // Scripts with CRLF line ends parse the same as LF ones.
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    if (!line.starts_with(kPrefix)) {
      continue;
    }
    std::string_view rest = line.substr(kPrefix.size());
    std::size_t quote = rest.find('"');
    if (quote == std::string_view::npos) {
      continue;
    }
    // Each match overwrites the previous one, so the last matching line wins; a line without a
    // closing quote leaves an earlier match standing.
    result = std::string(rest.substr(0, quote));
  }
  return result;
}

}  // namespace vrel::plugin_session_start
