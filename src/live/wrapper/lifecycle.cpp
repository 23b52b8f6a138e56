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
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto then = instant.time_since_epoch().count();
  std::int64_t whole = 0;
  if (now > then) {
    // The distance fits in 64 unsigned bits because now > then, and its
    // whole seconds (at most about 1.8e10) leave room for the subtraction below.
    auto elapsed_ns = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then);
    whole = static_cast<std::int64_t>(elapsed_ns / 1'000'000'000);
  }
  return common::time::unix_now() - whole;
}

}  // namespace live::wrapper::lifecycle
