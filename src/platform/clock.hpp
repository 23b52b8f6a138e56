// The local clock: broken-down local time and the zone's offset from UTC.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace platform::clock {

struct LocalTime {
  std::tm fields{};            // the local wall-clock time
  std::int64_t utc_offset = 0;  // seconds east of UTC at that instant
};

// The local time of a unix second; nothing when the C library cannot convert it.
std::optional<LocalTime> local_time(std::int64_t epoch);

// The unix second of a local wall-clock time, as mktime gives it (tm_isdst
// as the caller set it); nothing when mktime fails. mktime reads TZ, so it
// runs under the environment lock.
std::optional<std::int64_t> local_mktime(std::tm fields);

// The earliest unix second whose local wall-clock time is `fields` (its
// tm_isdst is not used): in the hour that repeats when the clocks go back,
// the first pass; for a time the clocks skip when they go forward, the
// earlier of its readings with the offsets before and after the change.
// Nothing when mktime fails.
std::optional<std::int64_t> earliest_local_second(const std::tm& fields);

// The unix second of a UTC broken-down time (timegm); nothing on failure.
std::optional<std::int64_t> utc_mktime(std::tm fields);

}  // namespace platform::clock
