// The RFC 3339 reader: a text it accepts names the instant its fields say, and
// every UTC stamp the tool writes reads back as the second it was made from.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

#include "common/agent_ids.hpp"
#include "common/time.hpp"
#include "fuzz_target.hpp"

namespace rfc3339_fuzz {

namespace {

// The civil fields of a unix second, as "YYYY-MM-DD?HH:MM:SS" without the separator.
std::string civil_text(std::int64_t epoch) {
  using namespace std::chrono;
  std::int64_t days = epoch / 86400;
  if (epoch % 86400 < 0) {
    --days;
  }
  const std::int64_t second_of_day = epoch - days * 86400;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     second_of_day / 3600, second_of_day % 3600 / 60, second_of_day % 60);
}

}  // namespace

VREL_FUZZ_TARGET(rfc3339) {
  using common::agent_ids::iso_to_epoch;
  using common::time::parse_rfc3339;

  const auto parsed = parse_rfc3339(input);
  fuzz::expect(iso_to_epoch(input) == (parsed ? parsed->epoch : 0), "iso_to_epoch differs from the reader");
  if (parsed) {
    fuzz::expect(input.size() >= 20, "accepted a text shorter than a date and a time with its zone");
    fuzz::expect(parsed->nanos < 1'000'000'000, "fraction of one second or more");
    fuzz::expect(parsed->utc_offset > -86400 && parsed->utc_offset < 86400, "offset of a day or more");
    std::string fields(input.substr(0, 19));
    fields[10] = ' ';
    // A leap second (":60") counts as the second after ":59".
    const bool leap = fields[17] == '6' && fields[18] == '0';
    if (leap) {
      fields[17] = '5';
      fields[18] = '9';
    }
    fuzz::expect(civil_text(parsed->epoch + parsed->utc_offset - (leap ? 1 : 0)) == fields,
                 "the instant does not have the fields of the text");
    const char zone = input[input.size() - 1];
    fuzz::expect(zone == 'Z' || zone == 'z' || (zone >= '0' && zone <= '9'), "text ends in no zone");
  }

  // A written stamp reads back exactly, for any second from 1970 to 9999.
  if (input.size() >= 8) {
    std::uint64_t raw = 0;
    std::memcpy(&raw, input.data(), sizeof raw);
    const auto epoch = static_cast<std::int64_t>(raw % 253'402'300'800ULL);
    const std::string stamp = common::agent_ids::iso_utc_at(epoch);
    fuzz::expect(stamp.size() == 20 && stamp.back() == 'Z', "a UTC stamp of other shape");
    fuzz::expect(iso_to_epoch(stamp) == epoch, "a UTC stamp does not read back");
  }
}

}  // namespace rfc3339_fuzz
