// The perch record reader: whatever it reads, the record writes as compact
// JSON that reads back as the same record.
#include <iterator>
#include <string_view>

#include "common/json.hpp"
#include "common/types.hpp"
#include "fuzz_target.hpp"

namespace perch_record_fuzz {

VREL_FUZZ_TARGET(perch_record) {
  using common::types::InfoJson;
  const auto record = InfoJson::from_json(input);
  if (!record) {
    // A refusal only has to carry a message; nothing else is checked for it.
    fuzz::expect(!record.error().empty(), "a refusal without a message");
    return;
  }
  const auto parsed = common::json::parse(input);
  fuzz::expect(parsed && (parsed->value.is_object() || parsed->value.is_array()),
               "read a record from a text that is no JSON object or array");

  const std::string text = record->to_json();
  const auto written = common::json::parse(text);
  fuzz::expect(written && written->value.is_object(), "the written record is no JSON object");
  // Compact here means that serialising the parsed output again gives the same bytes, so no extra
  // whitespace is allowed.
  fuzz::expect(common::json::compact(written->value) == text, "the written record is not compact");
  fuzz::expect(text.starts_with("{\"vrel_id\":"), "the written record does not start with vrel_id");
  // Keys in field order, the required six first, no null for an absent field.
  static constexpr std::string_view kFields[] = {"vrel_id",    "started",   "mode",     "pid",
                                                 "session_id", "state",     "parent_pid", "parent_id",
                                                 "agent_id",   "cwd"};
  // next walks kFields alongside the written keys. Skipping an entry is allowed only from index 6
  // on, where the optional fields start, so each of the first six must appear, and in order.
  std::size_t next = 0;
  for (const auto& [key, value] : written->value.items()) {
    while (next < std::size(kFields) && kFields[next] != key) {
      fuzz::expect(next >= 6, "a required field left out");
      ++next;
    }
    // Running off the end of kFields means the key is unknown or comes after a later field, for
    // example cwd followed by pid.
    fuzz::expect(next < std::size(kFields), "a key out of field order or unknown");
    fuzz::expect(!value.is_null(), "an absent field written as null");
    ++next;
  }
  // Reading the written text must give an equal record, which closes the round trip.
  const auto again = InfoJson::from_json(text);
  fuzz::expect(again.has_value(), "the written record does not read");
  fuzz::expect(again && *again == *record, "the written record reads as another record");
}

}  // namespace perch_record_fuzz
