// The outstanding-pulses block byte for byte and the monotonic conversions at
// their extremes.
#include "live/wrapper/wrapper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "common/text.hpp"
#include "common/time.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"

namespace wrapper_test {

namespace {

TEST(PassiveCtx, KeepsWellFormedFutureEntriesAndQuotesMessages) {
  selfcheck::EnvGuard guard{"ZYK_HOME"};
  selfcheck::ScratchDir scratch;
  platform::env::set("ZYK_HOME", scratch.path().string());
  auto future = common::time::unix_now() + 3600;
  // Passed over: not an object, a float or exponent epoch, an epoch beyond
  // the signed range, a message that is not a text, a missing key, the past.
  std::string cache = fmt::format(
      R"([7, {{"epoch": 5.0, "message": "f"}}, {{"epoch": 1e12, "message": "e"}},
          {{"epoch": 9223372036854775808, "message": "big"}}, {{"epoch": {0}, "message": 3}},
          {{"message": "no epoch"}}, {{"epoch": 1, "message": "past"}},
          {{"epoch": {0}, "message": "q\"t\tc\u0301z\u200bw"}}, {{"epoch": {1}, "message": "a", "x": 1}}])",
      future, future + 1);
  auto path = scratch.path() / "pulses" / "agent.json";
  std::filesystem::create_directories(path.parent_path());
  selfcheck::write_file(path, cache);

  live::wrapper::PsycheWrapperState state;
  state.self_id = "agent";
  std::string expected = fmt::format(
      "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n"
      "  epoch {}: \"q\\\"t\\tc\\u{{301}}z\\u{{200b}}w\"\n"
      "  epoch {}: \"a\"\n"
      "File path: {}\n[/PASSIVE_CONTEXT]\n",
      future, future + 1, path.string());
  EXPECT_EQ(live::wrapper::build_passive_ctx(state), expected);

  for (std::string_view unusable : {"[]", "{\"epoch\": 99999999999}", "not json", "\xff[]"}) {
    selfcheck::write_file(path, unusable);
    EXPECT_EQ(live::wrapper::build_passive_ctx(state), "") << unusable;
  }
}

TEST(Lifecycle, ConversionsAtTheExtremes) {
  using namespace std::chrono;
  using live::wrapper::lifecycle::epoch_to_instant;
  using live::wrapper::lifecycle::instant_to_epoch;
  auto gap_secs = [](steady_clock::time_point a, steady_clock::time_point b) {
    return duration_cast<seconds>(a - b).count();
  };
  // Further back than the clock can go: now, not an overflowed instant.
  EXPECT_LE(std::abs(gap_secs(steady_clock::now(),
                              epoch_to_instant(std::numeric_limits<std::int64_t>::min()))),
            1);
  auto back = gap_secs(steady_clock::now(), epoch_to_instant(common::time::unix_now() - 100));
  EXPECT_GE(back, 99);
  EXPECT_LE(back, 101);

  // The lowest instant lies about 292 years before the clock's zero point:
  // the epoch goes back as far, rather than the distance overflowing.
  const auto since_zero = duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
  const std::int64_t lowest_secs = 9223372036;  // the lowest instant's distance from zero, in seconds
  const auto at_lowest = instant_to_epoch(steady_clock::time_point::min());
  EXPECT_LE(std::abs(at_lowest - (common::time::unix_now() - since_zero - lowest_secs)), 2) << at_lowest;
  EXPECT_LE(std::abs(instant_to_epoch(steady_clock::time_point::max()) - common::time::unix_now()), 1);
}

}  // namespace

}  // namespace wrapper_test
