/*
 * Checks the echo-fire decision against a sentinel written in a scratch directory. A zero window
 * makes a just-written sentinel count as stale, and the full fifteen-minute window makes it count
 * as fresh. Together the checks cover all three decisions, the pulse floor, the window constant,
 * the age reading and a delete-and-recreate cycle.
 */
#include <chrono>
#include <filesystem>
#include <variant>

#include "live/wrapper/echo_fire.hpp"
#include "selfcheck/check.hpp"

namespace echo_fire_checks {

namespace {

using namespace live::wrapper::echo_fire;
constexpr const char* kGroup = "live::wrapper::echo_fire::tests";
constexpr Duration W = ECHO_COMMUNE_WINDOW;
constexpr Duration ZERO = Duration::zero();

// Only builds the path; the file is not created, which the absent-sentinel checks rely on.
std::filesystem::path sentinel_in(const selfcheck::ScratchDir& scratch) {
  return scratch.path() / ".more-done";
}

std::filesystem::path written_sentinel(const selfcheck::ScratchDir& scratch) {
  auto sentinel = sentinel_in(scratch);
  selfcheck::write_file(sentinel, "");
  return sentinel;
}

SELFCHECK(kGroup, no_fire_when_sentinel_fresh) {
  selfcheck::ScratchDir scratch;
  auto sentinel = written_sentinel(scratch);
  // A just-written sentinel is far younger than fifteen minutes, so it is fresh and must not fire.
  SC_ASSERT(!should_fire(sentinel, W));
}

SELFCHECK(kGroup, decision_fire_on_zero_window) {
  selfcheck::ScratchDir scratch;
  auto sentinel = written_sentinel(scratch);
  // Any age, even zero, is at least a zero window, so the decision is Fire.
  SC_ASSERT_EQ(fire_decision(sentinel, ZERO), FireDecision{Fire{}});
}

SELFCHECK(kGroup, no_fire_when_sentinel_absent) {
  selfcheck::ScratchDir scratch;
  SC_ASSERT(!should_fire(sentinel_in(scratch), W));
}

SELFCHECK(kGroup, clamp_short_pulse_floor_is_60) {
  // Covers values below, just under and at the floor; 61 and 500 below show that values above it
  // pass unchanged.
  for (std::uint64_t secs : {0, 30, 59, 60}) {
    SC_ASSERT_EQ(clamp_short_pulse(secs), 60u);
  }
  SC_ASSERT_EQ(clamp_short_pulse(61), 61u);
  SC_ASSERT_EQ(clamp_short_pulse(500), 500u);
}

SELFCHECK(kGroup, decision_skip_no_sentinel_when_absent) {
  selfcheck::ScratchDir scratch;
  SC_ASSERT_EQ(fire_decision(sentinel_in(scratch), W), FireDecision{SkipNoSentinel{}});
}

SELFCHECK(kGroup, echo_commune_window_constant_is_15_min) {
  SC_ASSERT(ECHO_COMMUNE_WINDOW == std::chrono::seconds(15 * 60));
}

SELFCHECK(kGroup, fire_when_sentinel_stale_via_zero_window) {
  selfcheck::ScratchDir scratch;
  auto sentinel = written_sentinel(scratch);
  SC_ASSERT(should_fire(sentinel, ZERO));
}

SELFCHECK(kGroup, lifecycle_delete_then_recreate_resets_age) {
  selfcheck::ScratchDir scratch;
  auto sentinel = written_sentinel(scratch);
  SC_ASSERT_MSG(should_fire(sentinel, ZERO), "ZERO window should fire when sentinel present");
  std::filesystem::remove(sentinel);
  // After removal the existence check returns SkipNoSentinel before the window is consulted, so
  // even the zero window does not fire.
  SC_ASSERT_MSG(!should_fire(sentinel, ZERO), "sentinel absent → !Fire regardless of window");
  selfcheck::write_file(sentinel, "");
  // Recreating the file restarts its age from near zero, so the full window holds it back again.
  SC_ASSERT_MSG(!should_fire(sentinel, W), "fresh sentinel within 15-min window should not fire");
  SC_ASSERT_MSG(should_fire(sentinel, ZERO), "ZERO window always fires when sentinel present");
}

SELFCHECK(kGroup, missing_sentinel_returns_skip_no_sentinel) {
  selfcheck::ScratchDir scratch;
  SC_ASSERT_EQ(fire_decision(sentinel_in(scratch), W), FireDecision{SkipNoSentinel{}});
}

SELFCHECK(kGroup, sentinel_age_uses_creation_time_on_supported_fs) {
  selfcheck::ScratchDir scratch;
  auto sentinel = written_sentinel(scratch);
  auto age = sentinel_age(sentinel);
  SC_ASSERT_MSG(age.has_value(), "sentinel_age returned None");
  // Five seconds leaves room for a slow run; a stamp from long before the write would exceed it.
  SC_ASSERT_MSG(*age < std::chrono::seconds(5), "sentinel just written, age should be < 5s, got {}",
                duration_text(*age));
}

SELFCHECK(kGroup, decision_fire_when_sentinel_stale_via_zero_window) {
  selfcheck::ScratchDir scratch;
  auto sentinel = written_sentinel(scratch);
  SC_ASSERT_EQ(fire_decision(sentinel, ZERO), FireDecision{Fire{}});
}

SELFCHECK(kGroup, decision_skip_sentinel_fresh_when_sentinel_just_written) {
  selfcheck::ScratchDir scratch;
  auto sentinel = written_sentinel(scratch);
  auto decision = fire_decision(sentinel, W);
  const auto* fresh = std::get_if<SkipSentinelFresh>(&decision);
  SC_ASSERT_MSG(fresh != nullptr, "expected SkipSentinelFresh, got {}", debug_text(decision));
  // remaining is the window minus the age. It is positive because the age is below the window, and
  // at most the window because the age is not negative.
  SC_ASSERT_MSG(fresh->remaining > ZERO, "remaining must be > 0");
  SC_ASSERT_MSG(fresh->remaining <= W, "remaining must be <= window");
}

}  // namespace

}  // namespace echo_fire_checks
