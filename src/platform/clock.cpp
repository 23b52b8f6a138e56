#include "platform/clock.hpp"

#include <algorithm>

#include "platform/env.hpp"

namespace platform::clock {

std::optional<LocalTime> local_time(std::int64_t epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  LocalTime local;
  if (::localtime_r(&t, &local.fields) == nullptr) {
    return std::nullopt;
  }
  local.utc_offset = local.fields.tm_gmtoff;
  return local;
}

std::optional<std::int64_t> local_mktime(std::tm fields) {
  auto held = env::lock();
  // -1 is also a valid instant (one second before the epoch): tell the two
  // apart by a field that mktime always normalises.
  fields.tm_wday = -1;
  const std::time_t t = ::mktime(&fields);
  if (t == static_cast<std::time_t>(-1) && fields.tm_wday == -1) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

namespace {

// Whether the local time at `second` reads as the wall clock of `fields`.
bool reads_as(std::int64_t second, const std::tm& fields) {
  auto local = local_time(second);
  return local && local->fields.tm_year == fields.tm_year &&
         local->fields.tm_mon == fields.tm_mon && local->fields.tm_mday == fields.tm_mday &&
         local->fields.tm_hour == fields.tm_hour && local->fields.tm_min == fields.tm_min &&
         local->fields.tm_sec == fields.tm_sec;
}

}  // namespace

std::optional<std::int64_t> earliest_local_second(const std::tm& fields) {
  // mktime reads the wall clock with the standard or the daylight offset as
  // tm_isdst says (for -1 it picks one); each reading that gives back the
  // wall clock is an instant of it, and a time the clocks skip has none.
  std::optional<std::int64_t> earliest;
  std::optional<std::int64_t> earliest_reading;
  for (int isdst : {0, 1, -1}) {
    std::tm asked = fields;
    asked.tm_isdst = isdst;
    const auto second = local_mktime(asked);
    if (!second) {
      continue;
    }
    earliest_reading = std::min(earliest_reading.value_or(*second), *second);
    if (reads_as(*second, fields)) {
      earliest = std::min(earliest.value_or(*second), *second);
    }
  }
  return earliest ? earliest : earliest_reading;
}

std::optional<std::int64_t> utc_mktime(std::tm fields) {
  fields.tm_wday = -1;
  const std::time_t t = ::timegm(&fields);
  if (t == static_cast<std::time_t>(-1) && fields.tm_wday == -1) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

}  // namespace platform::clock
