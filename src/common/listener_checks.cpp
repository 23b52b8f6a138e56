#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/listener.hpp"
#include "selfcheck/check.hpp"

namespace listener_checks {

namespace {

using namespace std::chrono_literals;
using common::listener::PerchListener;
using Clock = std::chrono::steady_clock;
constexpr const char* kGroup = "common::listener::tests";

std::string listener_test_id(std::string_view base) { return selfcheck::unique_name(base); }

// A duration with its unit, as diagnostics show it: "101.2ms", "3.5s", "870µs".
std::string duration_text(Clock::duration elapsed) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  auto with_unit = [](std::int64_t value, std::int64_t per_unit, std::string_view unit) {
    std::string text = std::to_string(value / per_unit);
    std::string fraction = fmt::format("{:0{}}", value % per_unit, std::to_string(per_unit).size() - 1);
    while (!fraction.empty() && fraction.back() == '0') {
      fraction.pop_back();
    }
    if (!fraction.empty()) {
      text += "." + fraction;
    }
    return text + std::string(unit);
  };
  if (nanos >= 1'000'000'000) return with_unit(nanos, 1'000'000'000, "s");
  if (nanos >= 1'000'000) return with_unit(nanos, 1'000'000, "ms");
  if (nanos >= 1'000) return with_unit(nanos, 1'000, "µs");
  return std::to_string(nanos) + "ns";
}

struct WaitResult {
  std::optional<std::string> message;
  Clock::duration elapsed;
};

// Binds a fresh perch of `base`, takes a start instant, computes the deadline
// from a second reading of the clock, waits once, then drops the listener.
// Only the binding reads the state root in force: the listener keeps the
// paths it registered under, so the wait and the release need no lock and
// leave the changing checks free to run meanwhile.
WaitResult wait_once(std::string_view base, std::chrono::milliseconds timeout,
                     Clock::duration deadline_offset) {
  auto listener = [&] {
    auto held = selfcheck::read_process_state();
    return PerchListener::bind(listener_test_id(base), timeout);
  }();
  if (!listener) {
    SC_FAIL("bind failed: {}", listener.error());
  }
  const auto start = Clock::now();
  const auto deadline = Clock::now() + deadline_offset;
  auto message = listener->blocking_until(deadline);
  return {std::move(message), Clock::now() - start};
}

SELFCHECK(kGroup, blocking_until_respects_short_deadline) {
  // Registers in the state tree in force (see wait_once).
  auto [message, elapsed] = wait_once("test-deadline-short", 500ms, 100ms);
  SC_ASSERT(!message.has_value());
  SC_ASSERT_MSG(elapsed < 350ms, "elapsed {} exceeds expected ~100ms + slack", duration_text(elapsed));
}

SELFCHECK(kGroup, blocking_until_past_deadline_is_immediate) {
  auto [message, elapsed] = wait_once("test-deadline-past", 500ms, -50ms);
  SC_ASSERT(!message.has_value());
  SC_ASSERT_MSG(elapsed < 150ms, "elapsed {} should be near-zero", duration_text(elapsed));
}

SELFCHECK(kGroup, blocking_until_respects_long_deadline_capped_by_timeout) {
  auto [message, elapsed] = wait_once("test-deadline-long", 150ms, 60s);
  SC_ASSERT(!message.has_value());
  SC_ASSERT_MSG(elapsed < 400ms, "elapsed {} exceeds base timeout + slack", duration_text(elapsed));
}

}  // namespace

}  // namespace listener_checks
