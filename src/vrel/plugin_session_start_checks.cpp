/*
 * Self-checks for compute_settings_update and parse_vrel. The helpers turn a missing update, a
 * missing member or a non-string value into a check failure with a readable message, instead of
 * letting the JSON library throw. expect_names compares member names in order, because an update
 * must keep sibling members where they were and add a missing env after them.
 */
#include <string>
#include <vector>

#include "selfcheck/check.hpp"
#include "vrel/plugin_session_start.hpp"

namespace plugin_session_start_checks {

namespace {

using common::json::Json;
using namespace vrel::plugin_session_start;
constexpr const char* kGroup = "vrel::plugin_session_start::tests";

// Used where the settings differ from the wanted values, so getting no update is itself a failure.
Json update_or_fail(const Json& settings, std::string_view vrel, std::string_view live) {
  auto updated = compute_settings_update(settings, vrel, live);
  if (!updated) {
    SC_FAIL("expected an update, got none");
  }
  return *updated;
}

// Checking the kind and the key first means at() is only reached when the member exists.
const Json& member(const Json& object, std::string_view key) {
  if (!object.is_object() || !object.contains(key)) {
    SC_FAIL("missing member {}", key);
  }
  return object.at(key);
}

std::string text_of(const Json& object, std::string_view key) {
  const Json& value = member(object, key);
  if (!value.is_string()) {
    SC_FAIL("member {} is not a text: {}", key, value.dump());
  }
  return value.get<std::string>();
}

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) {
    names.push_back(item.key());
  }
  return names;
}

// Formats names as ["a", "b"], the form used on both sides of the expect_names failure message.
std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += (i ? ", " : "") + common::text::quoted(names[i]);
  }
  return out + "]";
}

// Compares the names and their order, so a reordered document fails even when it holds the same
// members.
void expect_names(const Json& object, const std::vector<std::string>& expected) {
  auto names = member_names(object);
  if (names != expected) {
    SC_FAIL("assertion `left == right` failed\n  left: {}\n right: {}", debug_list(names), debug_list(expected));
  }
}

// When env already holds both texts exactly, no update is produced.
SELFCHECK(kGroup, match_returns_none) {
  Json current = Json::parse(R"({"env": {"VREL": "X", "LIVE": "X live"}})");
  SC_ASSERT_MSG(!compute_settings_update(current, "X", "X live").has_value(),
                R"(assertion failed: compute_settings_update(&current, "X", "X live").is_none())");
}

// A string env becomes an object holding both members.
SELFCHECK(kGroup, non_object_env_is_replaced) {
  Json updated = update_or_fail(Json::parse(R"({"env": "oops"})"), "X", "X live");
  const Json& env = member(updated, "env");
  SC_ASSERT_EQ(text_of(env, "VREL"), "X");
  SC_ASSERT_EQ(text_of(env, "LIVE"), "X live");
  SC_ASSERT(env.is_object());
}

// VREL already matches but LIVE is missing, and one differing member is enough to produce an
// update.
SELFCHECK(kGroup, partial_drift_returns_some) {
  Json updated = update_or_fail(Json::parse(R"({"env": {"VREL": "X"}})"), "X", "X live");
  const Json& env = member(updated, "env");
  SC_ASSERT_EQ(text_of(env, "VREL"), "X");
  SC_ASSERT_EQ(text_of(env, "LIVE"), "X live");
}

// An array root and a string root both give nothing, since only an object can hold env.
SELFCHECK(kGroup, non_object_root_returns_none) {
  Json arr = Json::parse("[1, 2, 3]");
  SC_ASSERT_MSG(!compute_settings_update(arr, "X", "X live").has_value(),
                R"(assertion failed: compute_settings_update(&arr, "X", "X live").is_none())");
  Json s = "string";
  SC_ASSERT_MSG(!compute_settings_update(s, "X", "X live").has_value(),
                R"(assertion failed: compute_settings_update(&s, "X", "X live").is_none())");
}

// The LIVE line does not start with the VREL prefix and is skipped; of the two VREL lines, the
// later one wins.
SELFCHECK(kGroup, parse_vrel_returns_last_export_line) {
  std::string script =
      "export VREL=\"/old/path/vrel.exe\"\n"
      "export LIVE=\"/old/path/vrel.exe live\"\n"
      "export VREL=\"/new/path/vrel.exe\"\n";
  SC_ASSERT_EQ(parse_vrel(script), std::optional<std::string>("/new/path/vrel.exe"));
}

// The prefix includes the `="` right after VREL, so VREL_SESSION_ID does not match.
SELFCHECK(kGroup, parse_vrel_returns_none_when_absent) {
  SC_ASSERT_EQ(parse_vrel("export VREL_SESSION_ID=\"abc\"\n"), std::optional<std::string>());
}

// A missing env is added after the existing permissions member.
SELFCHECK(kGroup, missing_env_object_is_created_preserving_siblings) {
  Json updated = update_or_fail(Json::parse(R"({"permissions": {"allow": ["A"]}})"), "X", "X live");
  expect_names(updated, {"permissions", "env"});
  const Json& env = member(updated, "env");
  SC_ASSERT_EQ(text_of(env, "VREL"), "X");
  SC_ASSERT_EQ(text_of(env, "LIVE"), "X live");
}

// An existing env keeps its place after permissions while both of its values change.
SELFCHECK(kGroup, drift_returns_updated_value_preserving_sibling_order) {
  Json updated = update_or_fail(
      Json::parse(R"({"permissions": {"allow": ["A", "B"]}, "env": {"VREL": "OLD", "LIVE": "OLD live"}})"),
      "NEW", "NEW live");
  expect_names(updated, {"permissions", "env"});
  const Json& env = member(updated, "env");
  SC_ASSERT_EQ(text_of(env, "VREL"), "NEW");
  SC_ASSERT_EQ(text_of(env, "LIVE"), "NEW live");
}

}  // namespace

}  // namespace plugin_session_start_checks
