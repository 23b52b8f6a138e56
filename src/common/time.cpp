#include "common/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <limits>

#include "platform/clock.hpp"

namespace common::time {

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return d;
}

std::string_view pacific_label(std::int64_t offset) {
  if (offset == -28800) {
    return "PST";
  }
  if (offset == -25200) {
    return "PDT";
  }
  return "PT";
}

// A fixed-width run of decimal digits.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::string relative_time(std::int64_t then, std::int64_t now) {
  std::int64_t d = std::max<std::int64_t>(0, saturating_sub(now, then));
  struct Row {
    std::int64_t below;
    std::int64_t unit;
    const char* suffix;
  };
  static constexpr Row kRows[] = {
      {60, 1, "s"},           {3600, 60, "m"},         {86400, 3600, "h"},
      {604800, 86400, "d"},   {2592000, 604800, "w"},  {31536000, 2592000, "mo"},
  };
  for (const auto& row : kRows) {
    if (d < row.below) {
      return fmt::format("{}{} ago", d / row.unit, row.suffix);
    }
  }
  return fmt::format("{}y ago", d / 31536000);
}

std::int64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string pt_timestamp_at(std::int64_t epoch) {
  auto local = platform::clock::local_time(epoch);
  if (!local) {
    local = platform::clock::LocalTime{};
  }
  const std::tm& t = local->fields;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, pacific_label(local->utc_offset));
}

std::string current_pt_timestamp() { return pt_timestamp_at(unix_now()); }

std::string utc_offset_text(std::int64_t offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const std::int64_t magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("{}{:02}:{:02}", sign, magnitude / 3600, (magnitude % 3600) / 60);
}

std::optional<Rfc3339> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                                         std::chrono::day(*day)};
  // A second of 60 is a leap second; where one may fall is checked below.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    // RFC 3339 sets no limit on the fraction's digits: the first nine give
    // the nanoseconds, later ones are passed over.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (count < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(text[at] - '0');
      }
      ++count;
      ++at;
    }
    if (count == 0) {
      return std::nullopt;
    }
    for (std::size_t i = count; i < 9; ++i) {
      nanos *= 10;
    }
  }
  std::int64_t offset = 0;
  std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto oh = digits(zone, 1, 2);
    auto om = digits(zone, 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offset = (*oh * 3600 + *om * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t local_seconds =
      static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second;
  const std::int64_t epoch = local_seconds - offset;
  // A leap second ends a UTC day (23:59:60Z, shifted by the offset). It
  // counts as POSIX counts it: the first second of the next day.
  if (*second == 60 && ((epoch % 86400) + 86400) % 86400 != 0) {
    return std::nullopt;
  }
  return Rfc3339{epoch, nanos, offset};
}

std::optional<std::int64_t> parse_stamp(std::string_view text) {
  if (auto rfc = parse_rfc3339(text)) {
    return rfc->epoch;
  }
  // "YYYY-MM-DD HH:MM:SS LABEL": the wall clock read as RFC 3339 with the
  // label's offset, or as local time for "PT".
  constexpr std::size_t kClock = 19;
  if (text.size() <= kClock + 1 || text[10] != ' ' || text[kClock] != ' ') {
    return std::nullopt;
  }
  const std::string clock(text.substr(0, kClock));
  const std::string_view label = text.substr(kClock + 1);
  if (label == "PST" || label == "PDT") {
    auto rfc = parse_rfc3339(clock + (label == "PST" ? "-08:00" : "-07:00"));
    return rfc ? std::optional(rfc->epoch) : std::nullopt;
  }
  if (label != "PT") {
    return std::nullopt;
  }
  auto as_utc = parse_rfc3339(clock + "Z");
  if (!as_utc) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = *digits(clock, 0, 4) - 1900;
  fields.tm_mon = *digits(clock, 5, 2) - 1;
  fields.tm_mday = *digits(clock, 8, 2);
  fields.tm_hour = *digits(clock, 11, 2);
  fields.tm_min = *digits(clock, 14, 2);
  fields.tm_sec = *digits(clock, 17, 2);
  // A wall-clock time of the hour that repeats when the clocks go back is
  // read as its first pass: a record read as written earlier than it was
  // never makes a later process look like the perch's.
  return platform::clock::earliest_local_second(fields);
}

}  // namespace common::time
