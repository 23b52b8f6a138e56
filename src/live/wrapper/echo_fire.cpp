/*
 * Decides whether the echo commune fires from the age of a sentinel file, and formats durations
 * and decisions for messages. fire_decision checks that the sentinel exists, then asks
 * sentinel_age. That function prefers the creation time over the modification time, and maps a
 * stamp in the future to Duration::max() so that it counts as stale.
 */
#include "live/wrapper/echo_fire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/file_times.hpp"

namespace live::wrapper::echo_fire {

std::uint64_t clamp_short_pulse(std::uint64_t seconds) {
  return std::max(seconds, SHORT_PULSE_FLOOR_SECS);
}

std::string duration_text(Duration duration) {
  auto count = duration.count();
  // Integer division truncates toward zero, so -1.5s gives secs -1 and nanos -500000000. The sign
  // then shows through secs, or through an explicit "-" when secs is 0, as for -0.5s. For 4.25s,
  // secs is 4 and the nine-digit fraction "250000000" trims to "25".
  auto secs = count / 1'000'000'000;
  auto nanos = count % 1'000'000'000;
  if (nanos == 0) {
    return fmt::format("{}s", secs);
  }
  std::string fraction = fmt::format("{:09}", nanos < 0 ? -nanos : nanos);
  // Trailing zeros are trimmed; nanos is nonzero here, so at least one digit remains.
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fmt::format("{}{}.{}s", count < 0 && secs == 0 ? "-" : "", secs, fraction);
}

std::string debug_text(const FireDecision& decision) {
  if (std::holds_alternative<Fire>(decision)) {
    return "Fire";
  }
  if (std::holds_alternative<SkipNoSentinel>(decision)) {
    return "SkipNoSentinel";
  }
  return fmt::format("SkipSentinelFresh {{ remaining: {} }}",
                     duration_text(std::get<SkipSentinelFresh>(decision).remaining));
}

std::optional<Duration> sentinel_age(const std::filesystem::path& path) {
  auto times = platform::file_times::file_times(path);
  if (!times) {
    return std::nullopt;
  }
  auto stamp = times->created ? times->created : times->modified;
  if (!stamp) {
    return std::nullopt;
  }
  auto now = std::chrono::system_clock::now();
  if (*stamp > now) {
    return Duration::max();
  }
  return std::chrono::duration_cast<Duration>(now - *stamp);
}

FireDecision fire_decision(const std::filesystem::path& sentinel, Duration window) {
  std::error_code ec;
  if (!std::filesystem::exists(sentinel, ec)) {
    return SkipNoSentinel{};
  }
  auto age = sentinel_age(sentinel);
  // An unreadable age fires rather than waits, and an age equal to the window fires, so a zero
  // window always fires for an existing sentinel. Otherwise remaining is window minus age, which
  // is positive.
  if (!age || *age >= window) {
    return Fire{};
  }
  return SkipSentinelFresh{window - *age};
}

bool should_fire(const std::filesystem::path& sentinel, Duration window) {
  return std::holds_alternative<Fire>(fire_decision(sentinel, window));
}

}  // namespace live::wrapper::echo_fire
