// The echo-fire decision: whether the echo commune fires, from the age of the
// .more-done sentinel the idle hook leaves in the psyche perch; and the floor
// of a shortened pulse.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace live::wrapper::echo_fire {

using Duration = std::chrono::nanoseconds;

// How long a fresh sentinel holds the echo commune back.
inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{15 * 60};
// The shortest pulse, in seconds.
inline constexpr std::uint64_t SHORT_PULSE_FLOOR_SECS = 60;

// The larger of `seconds` and the 60-second floor.
std::uint64_t clamp_short_pulse(std::uint64_t seconds);

struct Fire {
  bool operator==(const Fire&) const = default;
};
struct SkipNoSentinel {
  bool operator==(const SkipNoSentinel&) const = default;
};
struct SkipSentinelFresh {
  Duration remaining;  // the time still to wait; never zero
  bool operator==(const SkipSentinelFresh&) const = default;
};
using FireDecision = std::variant<Fire, SkipNoSentinel, SkipSentinelFresh>;

// "Fire", "SkipNoSentinel", "SkipSentinelFresh { remaining: 899.5s }".
std::string debug_text(const FireDecision& decision);
// A duration in seconds with its fraction ("900s", "4.25s").
std::string duration_text(Duration duration);

// Now minus the file's creation time (its modification time where the file
// system records no creation time); nothing when the metadata cannot be read.
// A time in the future gives Duration::max(), so such a sentinel is stale.
std::optional<Duration> sentinel_age(const std::filesystem::path& path);

// No sentinel: SkipNoSentinel; an unreadable age or one of at least `window`:
// Fire; else SkipSentinelFresh with the rest of the window.
FireDecision fire_decision(const std::filesystem::path& sentinel, Duration window);
bool should_fire(const std::filesystem::path& sentinel, Duration window);

}  // namespace live::wrapper::echo_fire
