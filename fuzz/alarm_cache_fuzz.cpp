// The alarm cache reader: never fails, keeps exactly the elements that are
// objects with a signed 64-bit integer epoch and a text message, in order,
// and a cache written back from them loads as the same entries.
#include <vector>

#include "common/alarm_cache.hpp"
#include "common/json.hpp"
#include "fuzz_target.hpp"
#include "vrel/new_alarm.hpp"

namespace alarm_cache_fuzz {

VREL_FUZZ_TARGET(alarm_cache) {
  using common::alarm_cache::AlarmEntry;
  const std::vector<AlarmEntry> entries = common::alarm_cache::parse(input);

  std::vector<AlarmEntry> expected;
  if (const auto parsed = common::json::parse(input); parsed && parsed->value.is_array()) {
    for (const auto& element : parsed->value) {
      if (!element.is_object() || !element.contains("epoch") || !element.contains("message")) {
        continue;
      }
      const auto& epoch = element["epoch"];
      const auto& message = element["message"];
      if (message.is_string() && common::json::as_i64(epoch)) {
        expected.push_back({*common::json::as_i64(epoch), message.get<std::string>()});
      }
    }
  }
  fuzz::expect(entries == expected, "other entries than the array's usable elements");

  const auto file = fuzz::scratch_dir() / "pulses.json";
  vrel::new_alarm::write_back(file, entries);
  const auto loaded = vrel::new_alarm::load_with_mtime(file);
  fuzz::expect(loaded.mtime.has_value(), "a written cache has no modification time");
  fuzz::expect(loaded.entries == entries, "a written cache loads as other entries");
}

}  // namespace alarm_cache_fuzz
