#include "platform/clock.hpp"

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

std::optional<std::int64_t> utc_mktime(std::tm fields) {
  fields.tm_wday = -1;
  const std::time_t t = ::timegm(&fields);
  if (t == static_cast<std::time_t>(-1) && fields.tm_wday == -1) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(t);
}

}  // namespace platform::clock
