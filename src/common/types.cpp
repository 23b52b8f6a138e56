/*
 * Reads and writes the perch record as JSON. from_json parses the text once and then takes one of
 * two paths. On the object path each known key is matched to its place in kFields and stored
 * through read_field; on the array path the position gives the field. Both paths share the
 * per-field readers, whose error texts name the field or the bad value, and unknown keys are
 * skipped. to_json writes the fields in declaration order and leaves out absent optional ones.
 */
#include "common/types.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "platform/error.hpp"

namespace common::types {

namespace {

using json::Json;

// The order matches PerchState, so an enumerator's value indexes its JSON name and a found index
// converts back.
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};
// The record's field order: the first six fields are required, and the array form must list all
// ten in this order.
constexpr std::array<std::string_view, 10> kFields = {"vrel_id",    "started",    "mode",
                                                      "pid",        "session_id", "state",
                                                      "parent_pid", "parent_id",  "agent_id",
                                                      "cwd"};

std::expected<std::string, std::string> read_text(const Json& value, std::string_view field) {
  if (!value.is_string()) {
    return std::unexpected(fmt::format("invalid type for field `{}`: expected a string", field));
  }
  return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const Json& value,
                                                                         std::string_view field) {
  if (value.is_null()) {
    return std::optional<std::string>();
  }
  VREL_TRY_ASSIGN(auto text, read_text(value, field));
  return std::optional<std::string>(std::move(text));
}

// A value json::as_u32 accepts becomes the numeric form, any string becomes the text form, and
// anything else fails.
std::expected<PidValue, std::string> read_pid(const Json& value) {
  if (auto number = json::as_u32(value)) {
    return PidValue(*number);
  }
  if (value.is_string()) {
    return PidValue(value.get<std::string>());
  }
  return std::unexpected(std::string("data did not match any variant of untagged enum PidValue"));
}

std::expected<PerchState, std::string> read_state(const Json& value) {
  // A non-string value appears in the error as its JSON dump, e.g. 3 gives "unknown variant `3`";
  // only strings can match a name.
  std::string name = value.is_string() ? value.get<std::string>() : value.dump();
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (value.is_string() && name == kStateNames[i]) {
      return static_cast<PerchState>(i);
    }
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `listener`, `capsule`, `live`, `psyche`, `spine`, "
      "`touch`, `working`",
      name));
}

// Null reads as absent and a number becomes the parent pid; a string is an error here, unlike for
// pid.
std::expected<std::optional<std::uint32_t>, std::string> read_parent_pid(const Json& value) {
  if (value.is_null()) {
    return std::optional<std::uint32_t>();
  }
  if (auto number = json::as_u32(value)) {
    return std::optional<std::uint32_t>(*number);
  }
  return std::unexpected(
      std::string("invalid value for field `parent_pid`: expected an integer from 0 to 4294967295"));
}

// Stores one field's value into the record; `index` is its place in kFields.
std::expected<void, std::string> read_field(InfoJson& info, std::size_t index, const Json& value) {
  // Case numbers follow kFields, and the text readers take their name from kFields, so each error
  // names the right field.
  switch (index) {
    case 0: { VREL_TRY_ASSIGN(info.vrel_id, read_text(value, kFields[0])); break; }
    case 1: { VREL_TRY_ASSIGN(info.started, read_text(value, kFields[1])); break; }
    case 2: { VREL_TRY_ASSIGN(info.mode, read_text(value, kFields[2])); break; }
    case 3: { VREL_TRY_ASSIGN(info.pid, read_pid(value)); break; }
    case 4: { VREL_TRY_ASSIGN(info.session_id, read_text(value, kFields[4])); break; }
    case 5: { VREL_TRY_ASSIGN(info.state, read_state(value)); break; }
    case 6: { VREL_TRY_ASSIGN(info.parent_pid, read_parent_pid(value)); break; }
    case 7: { VREL_TRY_ASSIGN(info.parent_id, read_optional_text(value, kFields[7])); break; }
    case 8: { VREL_TRY_ASSIGN(info.agent_id, read_optional_text(value, kFields[8])); break; }
    case 9: { VREL_TRY_ASSIGN(info.cwd, read_optional_text(value, kFields[9])); break; }
    // Indexes past the ten fields change nothing.
    default: break;
  }
  return {};
}

std::expected<InfoJson, std::string> from_object(const json::Parsed& parsed) {
  // A repeated known key is rejected before any reading; a repeated unknown key is ignored like
  // any unknown key.
  for (const auto& key : parsed.duplicate_keys) {
    if (std::find(kFields.begin(), kFields.end(), key) != kFields.end()) {
      return std::unexpected(fmt::format("duplicate field `{}`", key));
    }
  }
  InfoJson info;
  std::array<bool, kFields.size()> seen{};
  for (const auto& [key, value] : parsed.value.items()) {
    auto it = std::find(kFields.begin(), kFields.end(), key);
    if (it == kFields.end()) {
      continue;
    }
    auto index = static_cast<std::size_t>(it - kFields.begin());
    seen[index] = true;
    VREL_TRY(read_field(info, index, value));
  }
  // Only the first six fields, vrel_id through state, must appear; the last four stay empty when
  // missing.
  for (std::size_t i = 0; i < 6; ++i) {
    if (!seen[i]) {
      return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
    }
  }
  return info;
}

std::expected<InfoJson, std::string> from_array(const Json& array) {
  // Example: an eight-element array fails with "invalid length 8, ..."; in this form an absent
  // optional field must be given as null.
  if (array.size() != kFields.size()) {
    return std::unexpected(fmt::format("invalid length {}, expected struct InfoJson with 10 elements",
                                       array.size()));
  }
  InfoJson info;
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    VREL_TRY(read_field(info, i, array[i]));
  }
  return info;
}

}  // namespace

std::string_view json_name(PerchState state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::string debug_text(PerchState state) {
  std::string name(json_name(state));
  // Uppercases the first letter by ASCII arithmetic: "capsule" gives "Capsule".
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

std::string debug_text(const PidValue& pid) {
  if (const auto* number = std::get_if<std::uint32_t>(&pid)) {
    return fmt::format("Number({})", *number);
  }
  // A text pid is shown quoted with escapes, e.g. Text("BUSY").
  return fmt::format("Text({})", text::quoted(std::get<std::string>(pid)));
}

InfoJson InfoJson::create(std::string vrel_id, std::string mode, std::uint32_t pid,
                          std::string session_id, PerchState state,
                          std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson info;
  info.vrel_id = std::move(vrel_id);
  // The start time is the local clock at creation; agent_id and parent_id are left empty.
  info.started = time::current_pt_timestamp();
  info.mode = std::move(mode);
  info.pid = pid;
  info.session_id = std::move(session_id);
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

std::string InfoJson::to_json() const {
  Json out = Json::object();
  out["vrel_id"] = vrel_id;
  out["started"] = started;
  out["mode"] = mode;
  if (const auto* number = std::get_if<std::uint32_t>(&pid)) {
    out["pid"] = *number;
  } else {
    out["pid"] = std::get<std::string>(pid);
  }
  out["session_id"] = session_id;
  out["state"] = json_name(state);
  // Absent optional fields are left out rather than written as null.
  if (parent_pid) out["parent_pid"] = *parent_pid;
  if (parent_id) out["parent_id"] = *parent_id;
  if (agent_id) out["agent_id"] = *agent_id;
  if (cwd) out["cwd"] = *cwd;
  return json::compact(out);
}

std::expected<InfoJson, std::string> InfoJson::from_json(std::string_view text) {
  VREL_TRY_ASSIGN(auto parsed, json::parse(text));
  if (parsed.value.is_object()) {
    return from_object(parsed);
  }
  if (parsed.value.is_array()) {
    return from_array(parsed.value);
  }
  return std::unexpected(std::string("invalid type: expected struct InfoJson"));
}

std::string forward_slash_path(const std::filesystem::path& path) {
  std::string text = common::text::path_text(path);
  // Only the separators change: any bytes of the path that are not UTF-8 have already become
  // U+FFFD.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace common::types
