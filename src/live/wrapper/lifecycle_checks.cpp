/*
 * Checks the unix-second and monotonic conversions: a round trip of the current instant, and the
 * clamping of a future epoch to now.
 */
#include <chrono>

#include "live/wrapper/lifecycle.hpp"
#include "selfcheck/check.hpp"

namespace lifecycle_checks {

namespace {

using namespace live::wrapper::lifecycle;
constexpr const char* kGroup = "live::wrapper::lifecycle::tests";

// The whole seconds between two instants, whichever comes first.
std::int64_t whole_secs_apart(Instant a, Instant b) {
  auto gap = a > b ? a - b : b - a;
  return std::chrono::duration_cast<std::chrono::seconds>(gap).count();
}

SELFCHECK(kGroup, epoch_roundtrip_recent) {
  Instant i = std::chrono::steady_clock::now();
  Instant back = epoch_to_instant(instant_to_epoch(i));
  auto drift = whole_secs_apart(i, back);
  // Both conversions drop sub-second parts and read their clocks at slightly different moments, so
  // a drift of up to two seconds is allowed.
  SC_ASSERT_MSG(drift <= 2, "epoch roundtrip drift > 2s: {}s", drift);
}

SELFCHECK(kGroup, epoch_to_instant_future_epoch_returns_now) {
  // 9999999999 is a unix second far beyond the present, so epoch_to_instant returns its own
  // reading of now.
  Instant future = epoch_to_instant(9999999999);
  Instant now = std::chrono::steady_clock::now();
  SC_ASSERT_MSG(whole_secs_apart(future, now) < 2, "future epoch should clamp to ~now");
}

}  // namespace

}  // namespace lifecycle_checks
