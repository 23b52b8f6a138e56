/*
 * Wraps the JSON library: a parse that refuses deep nesting and NUL bytes and records repeated
 * top-level keys, integer conversions that check the range, and compact or indented dumps that
 * replace invalid UTF-8.
 */
#include "common/json.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace common::json {

// A quick scan before parsing that counts brackets outside strings, so ["[["] has depth 1; a
// closer at depth 0 is ignored rather than letting the count underflow.
bool nested_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::expected<Parsed, std::string> parse(std::string_view text) {
  // Uses the default limit, so a text nested too deep is refused before the library parses it.
  if (nested_deeper_than(text)) {
    return std::unexpected(fmt::format("document nested deeper than {} levels", kMaxDepth));
  }
  // The parser takes a NUL byte for the end of its input and would accept
  // whatever follows; JSON allows a raw NUL nowhere.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(fmt::format("NUL byte at offset {}", nul));
  }
  Parsed parsed;
  // One key set per open object; only the outermost one is reported.
  std::vector<std::set<std::string>> open_objects;
  // The callback sees every parse event and always returns true, so nothing is filtered out of the
  // result.
  auto callback = [&](int depth, Json::parse_event_t event, Json& value) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // A key already in the current object's set is a repeat; depth 1 is the key level of the
        // outermost object, so {"a":1,"a":2} reports "a", but a repeat inside a nested object does
        // not.
        if (!open_objects.back().insert(value.get<std::string>()).second && depth == 1) {
          parsed.duplicate_keys.push_back(value.get<std::string>());
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    // The library throws on a parse error; its message becomes the error text.
    parsed.value = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return parsed;
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) {
      return static_cast<std::uint64_t>(v);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    // An unsigned value above the int64 maximum, such as 2^63, gives nothing instead of wrapping
    // to a negative number.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

std::optional<std::uint32_t> as_u32(const Json& value) {
  auto v = as_u64(value);
  // as_u64 has already refused negative values, so only the upper bound is checked here.
  if (v && *v <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(*v);
  }
  return std::nullopt;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace common::json
