// Time texts: ages, the local time stamp, UTC offsets and a strict RFC 3339 reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common::time {

// "{}s ago" ... "{}y ago" of now - then (saturated; a negative age is 0).
std::string relative_time(std::int64_t then, std::int64_t now);

// The local clock as "%Y-%m-%d %H:%M:%S" and a label: "PST" at UTC-8, "PDT"
// at UTC-7, "PT" at any other offset.
std::string current_pt_timestamp();
// The same for a given unix second.
std::string pt_timestamp_at(std::int64_t epoch);

// The unix second a stamp of pt_timestamp_at names, read in this machine's
// zone ("PST" as UTC-8, "PDT" as UTC-7, "PT" as the local offset then: of a
// wall-clock time the zone shows twice, the earlier), or the second of an
// RFC 3339 text; nothing for any other text.
std::optional<std::int64_t> parse_stamp(std::string_view text);

// "+HH:MM" / "-HH:MM" of an offset in seconds east of UTC.
std::string utc_offset_text(std::int64_t offset_seconds);

// The whole seconds since the Unix epoch of the system clock; 0 before 1970.
std::int64_t unix_now();

struct Rfc3339 {
  std::int64_t epoch = 0;        // whole unix seconds, offset applied
  std::uint32_t nanos = 0;       // the fraction, 0 when none was given
  std::int64_t utc_offset = 0;   // seconds east of UTC as written
};

// Strict RFC 3339: "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)", with
// fixed-width fields, a fraction of one or more digits (nanoseconds from the
// first nine), a real calendar date and seconds up to 59, or 60 for a leap
// second at the end of a UTC day, read as the next day's first second ("t",
// "z" and a blank for "T" are accepted too).
std::optional<Rfc3339> parse_rfc3339(std::string_view text);

}  // namespace common::time
