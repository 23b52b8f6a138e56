// The transcript line filter: it keeps a line exactly when the line is a JSON
// object stamped after `since` that holds user text or assistant text or
// thinking, as a plain reading of the document decides. The input is the
// line, then optionally a NUL and `since` in decimal (0 when absent).
#include <charconv>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/time.hpp"
#include "fuzz_target.hpp"
#include "vrel/echo_commune.hpp"

namespace keep_line_fuzz {

namespace {

using Json = nlohmann::ordered_json;

bool has_item_of_type(const Json& items, std::initializer_list<std::string_view> types) {
  for (const auto& item : items) {
    if (item.is_object() && item.contains("type") && item["type"].is_string()) {
      for (const auto type : types) {
        if (item["type"].get_ref<const std::string&>() == type) {
          return true;
        }
      }
    }
  }
  return false;
}

bool reference_keep(std::string_view line, std::int64_t since) {
  const Json top = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (top.is_discarded() || !top.is_object() || !top.contains("timestamp") || !top["timestamp"].is_string()) {
    return false;
  }
  const auto when = common::time::parse_rfc3339(top["timestamp"].get_ref<const std::string&>());
  if (!when || when->epoch <= since) {
    return false;
  }
  const std::string kind =
      top.contains("type") && top["type"].is_string() ? top["type"].get<std::string>() : std::string();
  const Json::json_pointer at("/message/content");
  const Json* content = top.contains(at) ? &top.at(at) : nullptr;
  if (kind == "user") {
    return content != nullptr &&
           (content->is_string() || content->is_object() ||
            (content->is_array() && !has_item_of_type(*content, {"tool_result"})));
  }
  if (kind == "assistant") {
    return content != nullptr && content->is_array() && has_item_of_type(*content, {"text", "thinking"});
  }
  return false;
}

}  // namespace

VREL_FUZZ_TARGET(keep_line) {
  const auto nul = input.find('\0');
  const std::string_view line = input.substr(0, nul);
  std::int64_t since = 0;
  if (nul != std::string_view::npos) {
    const std::string_view number = input.substr(nul + 1);
    std::from_chars(number.data(), number.data() + number.size(), since);
  }
  const bool kept = vrel::echo_commune::keep_line(line, since);
  fuzz::expect(!kept || fuzz::valid_utf8(line), "kept a line that is not UTF-8");
  // The plain reading recurses over the document; past a depth that no
  // transcript line reaches, only the filter's own survival is tested.
  if (!common::json::nested_deeper_than(line, 64)) {
    fuzz::expect(kept == reference_keep(line, since), "kept or dropped against the rules");
  }
}

}  // namespace keep_line_fuzz
