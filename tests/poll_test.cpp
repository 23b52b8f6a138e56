// The hand-off child test and the loop deadline's bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "common/handoff.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"
#include "vrel/new_alarm.hpp"
#include "vrel/poll.hpp"

namespace poll_test {

namespace {

using namespace std::chrono;
using vrel::poll::compute_loop_deadline;

TEST(IsHandoffChild, ReadsTheVariable) {
  auto held = selfcheck::hold_process_state();
  selfcheck::EnvGuard guard{common::handoff::HANDOFF_CHILD_ENV};
  struct Case {
    std::optional<std::string> value;
    bool child;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", true}, {"1", true}, {"0", true}, {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    if (c.value) {
      platform::env::set(common::handoff::HANDOFF_CHILD_ENV, *c.value);
    } else {
      platform::env::unset(common::handoff::HANDOFF_CHILD_ENV);
    }
    EXPECT_EQ(vrel::poll::is_handoff_child(), c.child) << (c.value ? *c.value : "<unset>");
  }
}

// Milliseconds from now to the deadline.
std::int64_t ms_ahead(steady_clock::time_point deadline) {
  return duration_cast<milliseconds>(deadline - steady_clock::now()).count();
}

TEST(ComputeLoopDeadline, Bounds) {
  const std::int64_t now = vrel::new_alarm::now_secs();
  // A pulse two seconds ahead beats a five-second timeout: whole seconds
  // from now, so between one and two seconds away.
  auto ahead = ms_ahead(compute_loop_deadline(5000, now + 2));
  EXPECT_GT(ahead, 1000 - 200);
  EXPECT_LE(ahead, 2000);
  // A pulse long past ends the wait at once.
  EXPECT_LE(ms_ahead(compute_loop_deadline(5000, now - 3600)), 0);
  // A pulse far ahead leaves the timeout in charge.
  auto far = ms_ahead(compute_loop_deadline(800, std::numeric_limits<std::int64_t>::max()));
  EXPECT_GT(far, 800 - 200);
  EXPECT_LE(far, 800);
  // A zero timeout ends at once, pulse or not.
  EXPECT_LE(ms_ahead(compute_loop_deadline(0, now + 10)), 0);
}

TEST(ComputeLoopDeadline, TimeoutBeyondTheClockSaturates) {
  auto deadline = compute_loop_deadline(std::numeric_limits<std::uint64_t>::max(), std::nullopt);
  EXPECT_GT(deadline, steady_clock::now() + hours(24 * 365 * 100));
  auto with_pulse = compute_loop_deadline(std::numeric_limits<std::uint64_t>::max(),
                                          std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(with_pulse, steady_clock::now() + hours(24 * 365 * 100));
}

}  // namespace

}  // namespace poll_test
