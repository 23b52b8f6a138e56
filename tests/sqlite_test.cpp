#include "common/sqlite.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace sqlite_test {

namespace {

using namespace std::chrono_literals;
using common::sqlite::busy_pause;
using common::sqlite::kBusyTimeout;
using std::chrono::microseconds;

// The pauses of one whole wait that never gets the lock, each slept exactly.
std::vector<microseconds> whole_wait(double jitter) {
  std::vector<microseconds> pauses;
  microseconds waited{0};
  for (int tries = 0;; ++tries) {
    auto pause = busy_pause(waited, tries, jitter);
    if (!pause) break;
    pauses.push_back(*pause);
    waited += *pause;
  }
  return pauses;
}

// A wait begins with pauses of a millisecond or two, so that a waiter among
// few writers gets the lock soon after it is let go; then the pauses grow by
// a few milliseconds at most from one try to the next, up to a cap far below
// SQLite's 100 ms, so that a long wait costs fewer wake-ups without losing
// its turns to the waiters that have just begun. The wait ends exactly at
// the busy timeout, and the schedule gives no pause once it has passed.
TEST(BusyWait, PausesGrowFromShortToACapAndEndAtTheTimeout) {
  for (double jitter : {0.0, 0.5, 0.999}) {
    SCOPED_TRACE(jitter);
    const auto pauses = whole_wait(jitter);
    ASSERT_GT(pauses.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_GE(pauses[i], 1ms) << "pause " << i;
      EXPECT_LT(pauses[i], 2ms) << "pause " << i;
    }
    microseconds total{0};
    for (std::size_t i = 0; i < pauses.size(); ++i) {
      total += pauses[i];
      EXPECT_LE(pauses[i], 10ms) << "pause " << i;
      if (i > 0 && i + 1 < pauses.size()) {  // the last is cut short at the timeout
        EXPECT_GE(pauses[i], pauses[i - 1]) << "pause " << i;
        EXPECT_LE(pauses[i] - pauses[i - 1], 3ms) << "pause " << i;
      }
    }
    EXPECT_EQ(total, kBusyTimeout);
    // At one to two milliseconds a pause, five seconds would take thousands.
    EXPECT_LT(pauses.size(), 1300u);
    EXPECT_GT(pauses.size(), 500u);
    EXPECT_FALSE(busy_pause(kBusyTimeout + 1ms, 0, jitter));
  }
}

}  // namespace

}  // namespace sqlite_test
