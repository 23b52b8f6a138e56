// The alarm cache of a perch (pulses/<perch id>.json): a JSON array of
// {"epoch": unix seconds, "message": text}, one element per pending reminder.
// The reminders write it; the psyche's outstanding-pulses block reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::alarm_cache {

// The largest cache file that is read; a larger one reads as unreadable, and
// no writer makes one.
inline constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

// One pending reminder: due at `epoch` (unix seconds, UTC).
struct AlarmEntry {
  std::int64_t epoch = 0;
  std::string message;

  bool operator==(const AlarmEntry&) const = default;
};
std::string debug_text(const AlarmEntry& entry);

// The entries of a cache text in order. Elements that are not objects with an
// integer `epoch` (signed 64-bit) and a text `message` are passed over; a text
// that is not a JSON array gives none.
std::vector<AlarmEntry> parse(std::string_view text);

}  // namespace common::alarm_cache
