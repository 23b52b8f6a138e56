/*
 * Checks relative_time at each unit's boundaries: the last value of one unit, the first of the
 * next, and that zero or negative ages read as 0s.
 */
#include "common/time.hpp"
#include "selfcheck/check.hpp"

namespace time_checks {

namespace {

using common::time::relative_time;
constexpr const char* kGroup = "common::time::tests";

struct Case {
  std::int64_t then;
  std::int64_t now;
  const char* expected;
};

void expect_ages(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SC_ASSERT_EQ(relative_time(c.then, c.now), std::string(c.expected));
  }
}

SELFCHECK(kGroup, relative_time_seconds) { expect_ages({{0, 30, "30s ago"}, {0, 59, "59s ago"}}); }

SELFCHECK(kGroup, relative_time_minutes) {
  // 3599 seconds gives 3599 / 60 = 59 minutes, the last value before the hour row takes over.
  expect_ages({{0, 60, "1m ago"}, {0, 300, "5m ago"}, {0, 3599, "59m ago"}});
}

SELFCHECK(kGroup, relative_time_hours) {
  expect_ages({{0, 3600, "1h ago"}, {0, 10800, "3h ago"}, {0, 86399, "23h ago"}});
}

SELFCHECK(kGroup, relative_time_days) {
  expect_ages({{0, 86400, "1d ago"}, {0, 172800, "2d ago"}, {0, 604799, "6d ago"}});
}

SELFCHECK(kGroup, relative_time_weeks) { expect_ages({{0, 604800, "1w ago"}, {0, 1209600, "2w ago"}}); }

SELFCHECK(kGroup, relative_time_months) {
  // Months are 30-day spans of 2592000 seconds.
  expect_ages({{0, 2592000, "1mo ago"}, {0, 5184000, "2mo ago"}});
}

SELFCHECK(kGroup, relative_time_years) {
  // Years are 365-day spans: 63072000 / 31536000 gives 2.
  expect_ages({{0, 31536000, "1y ago"}, {0, 63072000, "2y ago"}});
}

SELFCHECK(kGroup, relative_time_zero_delta) { expect_ages({{1000, 1000, "0s ago"}}); }

SELFCHECK(kGroup, relative_time_clamps_negative_delta_to_zero) { expect_ages({{2000, 1000, "0s ago"}}); }

}  // namespace

}  // namespace time_checks
