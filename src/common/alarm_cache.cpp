/*
 * Turns the text of an alarm cache into its entries, keeping only well-formed elements, and
 * renders one entry as text for debugging.
 */
#include "common/alarm_cache.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace common::alarm_cache {

std::string debug_text(const AlarmEntry& entry) {
  // The doubled braces print as literal braces around the fields.
  return fmt::format("AlarmEntry {{ epoch: {}, message: {} }}", entry.epoch, text::quoted(entry.message));
}

std::vector<AlarmEntry> parse(std::string_view text) {
  std::vector<AlarmEntry> entries;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->value.is_array()) {
    return entries;
  }
  for (const auto& element : parsed->value) {
    if (!element.is_object()) {
      continue;
    }
    auto epoch = element.find("epoch");
    auto message = element.find("message");
    if (epoch == element.end() || message == element.end() || !message->is_string()) {
      continue;
    }
    // An epoch outside the signed 64-bit range, or a number with a fraction such as 1.5, gives
    // nothing from as_i64, so the element is dropped.
    if (auto value = json::as_i64(*epoch)) {
      entries.push_back(AlarmEntry{*value, message->get<std::string>()});
    }
  }
  return entries;
}

}  // namespace common::alarm_cache
