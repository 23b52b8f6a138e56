#include "live/wrapper/lifecycle.hpp"

#include <limits>
#include <type_traits>

#include "common/time.hpp"

namespace live::wrapper::lifecycle {

Instant epoch_to_instant(std::int64_t epoch) {
  using Rep = Instant::duration::rep;
  Instant now = std::chrono::steady_clock::now();
  std::int64_t current = common::time::unix_now();
  if (epoch >= current) {
    return now;
  }
  // The distance fits in 64 unsigned bits because current > epoch.
  auto back_secs = static_cast<std::uint64_t>(current) - static_cast<std::uint64_t>(epoch);
  static_assert(std::is_same_v<Instant::duration, std::chrono::nanoseconds>);
  // How far the clock's counter can go back from here without overflowing.
  auto room_ns = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                 static_cast<std::uint64_t>(std::numeric_limits<Rep>::min());
  if (back_secs > room_ns / 1'000'000'000) {
    return now;
  }
  auto count =
      static_cast<std::uint64_t>(now.time_since_epoch().count()) - back_secs * 1'000'000'000;
  return Instant(std::chrono::nanoseconds(static_cast<Rep>(count)));
}

std::int64_t instant_to_epoch(Instant instant) {
  auto elapsed = std::chrono::steady_clock::now() - instant;
  std::int64_t whole =
      elapsed.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() : 0;
  return common::time::unix_now() - whole;
}

}  // namespace live::wrapper::lifecycle
