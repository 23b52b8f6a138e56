// JSON reading helpers over nlohmann::ordered_json. The library keeps the last
// of two equal keys without a word and turns every non-negative integer into
// an unsigned value; the records of this tool need to see both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common::json {

using Json = nlohmann::ordered_json;

struct Parsed {
  Json value;
  // Keys that occur more than once in the top-level object, in order of
  // their second occurrence.
  std::vector<std::string> duplicate_keys;
};

// The deepest nesting of arrays and objects a reader accepts. No real
// document comes near it; refusing deeper ones before a tree is built keeps
// every recursive walk of a parsed value (dump, copy) shallow.
inline constexpr std::size_t kMaxDepth = 256;

// Whether the arrays and objects of a JSON text nest deeper than `limit`
// (brackets inside strings do not count); one pass, no tree. Meant for any
// text that comes from outside, before it is parsed.
bool nested_deeper_than(std::string_view text, std::size_t limit = kMaxDepth);

// Parses the whole text; the error is the parser's message. A text nested
// deeper than kMaxDepth is refused unparsed.
std::expected<Parsed, std::string> parse(std::string_view text);

// The value as an integer of that range, when it is a JSON integer (not a
// float) within it.
std::optional<std::uint32_t> as_u32(const Json& value);
std::optional<std::int64_t> as_i64(const Json& value);
std::optional<std::uint64_t> as_u64(const Json& value);

// The compact form ({"a":1,"b":[2]}) and the two-space pretty form.
std::string compact(const Json& value);
std::string pretty(const Json& value);

}  // namespace common::json
