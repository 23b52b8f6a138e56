#include <gtest/gtest.h>

#include <limits>

#include "common/time.hpp"
#include "platform/env.hpp"

namespace time_test {

namespace {

using common::time::relative_time;

TEST(RelativeTime, BoundsAndSaturation) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::tuple<std::int64_t, std::int64_t, const char*> cases[] = {
      {0, 59, "59s ago"},          {0, 60, "1m ago"},          {0, 3599, "59m ago"},
      {0, 3600, "1h ago"},         {0, 86399, "23h ago"},      {0, 604799, "6d ago"},
      {0, 2419200, "4w ago"},      {0, 2591999, "4w ago"},     {0, 2592000, "1mo ago"},
      {0, 31535999, "12mo ago"},   {0, 31536000, "1y ago"},    {5, 5, "0s ago"},
      {10, 5, "0s ago"},           {kMin, kMax, "292471208677y ago"},
      {kMax, kMin, "0s ago"},
  };
  for (const auto& [then, now, expected] : cases) {
    EXPECT_EQ(relative_time(then, now), expected) << then << " " << now;
  }
}

// Restores the process's zone when a test changed it.
struct ZoneGuard {
  std::optional<std::string> saved = platform::env::get("TZ");
  ~ZoneGuard() { platform::env::set_time_zone(saved); }
};

TEST(PtTimestamp, LabelFollowsOffset) {
  ZoneGuard guard;
  const std::pair<const char*, const char*> zones[] = {
      {"XST8", " PST"}, {"XDT7", " PDT"}, {"UTC0", " PT"}, {"XET-1", " PT"}};
  for (const auto& [tz, label] : zones) {
    platform::env::set_time_zone(tz);
    const auto stamp = common::time::current_pt_timestamp();
    EXPECT_EQ(stamp.size(), 19 + std::string(label).size()) << stamp;
    EXPECT_TRUE(stamp.ends_with(label)) << tz << ": " << stamp;
  }
  platform::env::set_time_zone("UTC0");
  EXPECT_EQ(common::time::pt_timestamp_at(1767225600), "2026-01-01 00:00:00 PT");
  platform::env::set_time_zone("XST8");
  EXPECT_EQ(common::time::pt_timestamp_at(1767225600), "2025-12-31 16:00:00 PST");
}

// A local stamp names no offset: in the hour that repeats when the clocks go
// back it is read as the first pass, so a stamp of the second pass reads
// `repeat` seconds early and never late; every other stamp reads as the
// instant that wrote it. A time the clocks skip reads as the earlier of its
// two readings.
TEST(PtTimestamp, LocalStampsAroundClockChangesReadAsTheirEarlierInstant) {
  ZoneGuard guard;
  struct Zone {
    const char* tz;
    std::int64_t fall_back;  // the first instant after the clocks went back
    std::int64_t repeat;     // how far they went back
    std::int64_t spring_forward;
    const char* skipped;  // a wall-clock time the clocks skipped then
    std::int64_t skipped_reads_as;
  };
  const Zone zones[] = {
      {"Europe/Berlin", 1761440400, 3600, 1743296400, "2025-03-30 02:30:00 PT", 1743294600},
      {"America/New_York", 1762063200, 3600, 1741503600, "2025-03-09 02:30:00 PT", 1741501800},
      {"Australia/Lord_Howe", 1743865200, 1800, 1759591800, "2025-10-05 02:10:00 PT", 1759590600},
  };
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.tz);
    platform::env::set_time_zone(zone.tz);
    int misread = 0;
    int stamps = 0;
    // Each stamp is read after a stamp of either season: the C library may
    // start its search from the offset of the time it converted last.
    for (const char* before : {"2025-01-15 12:00:00 PT", "2025-07-15 12:00:00 PT"}) {
      for (std::int64_t around : {zone.fall_back, zone.spring_forward}) {
        for (std::int64_t at = around - 7200; at < around + 7200; at += 60, ++stamps) {
          const bool second_pass = at >= zone.fall_back && at < zone.fall_back + zone.repeat;
          const std::string stamp = common::time::pt_timestamp_at(at);
          ASSERT_TRUE(stamp.ends_with(" PT")) << stamp;
          (void)common::time::parse_stamp(before);
          const auto read = common::time::parse_stamp(stamp);
          if (read != at - (second_pass ? zone.repeat : 0) && ++misread <= 3) {
            ADD_FAILURE() << stamp << " written at " << at << " read as " << read.value_or(-1) << " after "
                          << before;
          }
        }
      }
      (void)common::time::parse_stamp(before);
      EXPECT_EQ(common::time::parse_stamp(zone.skipped), zone.skipped_reads_as) << "after " << before;
    }
    EXPECT_EQ(misread, 0) << "of " << stamps;
  }
}

TEST(Rfc3339, StrictReader) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> epoch;
    std::uint32_t nanos = 0;
  };
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", 1767225600},
      {"2026-01-01T02:00:00+02:00", 1767225600},
      {"2025-12-31T19:00:00-05:00", 1767225600},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-01t00:00:00z", 1767225600},
      {"2026-01-01 00:00:00Z", 1767225600},
      {"2026-01-01T00:00:00.5Z", 1767225600, 500000000},
      {"2026-01-01T00:00:00.123456789Z", 1767225600, 123456789},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2026-01-01T00:00:00.1234567891Z", 1767225600, 123456789},
      {"2026-01-01T00:00:00.000000000999999+01:00", 1767222000, 0},
      {"2026-01-01T00:00:00.Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"2026-01-01", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-01-01T00:00:60Z", std::nullopt},
      {"2016-12-31T23:59:60Z", 1483228800},
      {"2016-12-31T23:59:60.25Z", 1483228800, 250000000},
      {"2016-12-31T15:59:60-08:00", 1483228800},
      {"2017-01-01T05:29:60+05:30", 1483228800},
      {"2016-12-31T23:59:61Z", std::nullopt},
      {"2016-12-31T22:59:60Z", std::nullopt},
      {"2026-1-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00+0200", std::nullopt},
      {"2026-01-01T00:00:00+2:00", std::nullopt},
      {"+2026-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"not-a-timestamp", std::nullopt},
      {"2026-01-01T00:00:00Z ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = common::time::parse_rfc3339(c.text);
    ASSERT_EQ(parsed.has_value(), c.epoch.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->epoch, *c.epoch) << c.text;
      EXPECT_EQ(parsed->nanos, c.nanos) << c.text;
    }
  }
}

TEST(UtcOffsetText, SignAndPadding) {
  EXPECT_EQ(common::time::utc_offset_text(7200), "+02:00");
  EXPECT_EQ(common::time::utc_offset_text(0), "+00:00");
  EXPECT_EQ(common::time::utc_offset_text(-(9 * 3600 + 30 * 60)), "-09:30");
}

}  // namespace

}  // namespace time_test
