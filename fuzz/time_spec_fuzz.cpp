// The reminder time specs: a relative spec gives now plus the offset its
// numbers say, or the refusal its rule names; an absolute spec gives the
// RFC 3339 instant, or a local wall-clock time that shows as the spec.
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/time.hpp"
#include "fuzz_target.hpp"
#include "vrel/new_alarm.hpp"

namespace time_spec_fuzz {

namespace {

__extension__ typedef __int128 Wide;

constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();

// An optional sign and one or more digits; a value too large for 64 bits
// comes back as kMax + 1.
std::optional<Wide> integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  Wide value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > kMax + 1) {
      return kMax + 1;
    }
  }
  return negative ? -value : value;
}

bool fits(Wide v) { return v >= kMin && v <= kMax; }

// The offset of a relative spec's rest, or the refusal text.
std::variant<Wide, std::string> relative(std::string_view rest) {
  const std::string unrecognized =
      fmt::format("unrecognized time spec '+{}': expected +Nm, +Nh, or +NhMm", rest);
  const std::string bad_minutes = fmt::format("invalid minutes in '{}'", rest);
  Wide offset = 0;
  std::string_view minutes_part = rest;
  if (const auto h = rest.find('h'); h != std::string_view::npos) {
    const auto hours = integer(rest.substr(0, h));
    if (!hours || !fits(*hours) || !fits(*hours * 3600)) {
      return fmt::format("invalid hours in '{}'", rest);
    }
    offset = *hours * 3600;
    minutes_part = rest.substr(h + 1);
    if (minutes_part.empty()) {
      return offset;
    }
  }
  if (!minutes_part.ends_with('m')) {
    return unrecognized;
  }
  const auto minutes = integer(minutes_part.substr(0, minutes_part.size() - 1));
  if (!minutes || !fits(*minutes) || !fits(*minutes * 60) || !fits(offset + *minutes * 60)) {
    return bad_minutes;
  }
  return offset + *minutes * 60;
}

std::string local_text(std::int64_t epoch) {
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) {
    return {};
  }
  // Four year digits always: strftime's %Y does not pad a year before 1000.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

VREL_FUZZ_TARGET(time_spec) {
  using vrel::new_alarm::now_secs;
  using vrel::new_alarm::parse_time_spec;
  const std::int64_t before = now_secs();
  const auto due = parse_time_spec(input);
  const std::int64_t after = now_secs();

  if (input.starts_with('+')) {
    const std::string_view rest = input.substr(1);
    const auto expected = relative(rest);
    if (const auto* refusal = std::get_if<std::string>(&expected)) {
      fuzz::expect(!due && due.error() == *refusal, "a relative spec refused otherwise, or taken");
      return;
    }
    const Wide offset = std::get<Wide>(expected);
    if (!fits(offset + before) || !fits(offset + after)) {
      fuzz::expect(!due, "a due time beyond 64 bits");
      return;
    }
    fuzz::expect(due.has_value(), "a relative spec refused though its offset fits");
    fuzz::expect(due && *due >= before + offset && *due <= after + offset, "a due time other than now plus the offset");
    return;
  }

  if (const auto rfc = common::time::parse_rfc3339(input)) {
    fuzz::expect(due && *due == rfc->epoch, "an RFC 3339 spec read as another instant");
    return;
  }
  if (due) {
    fuzz::expect(local_text(*due) == input, "a wall-clock spec taken for an instant that does not show it");
    return;
  }
  const std::string unrecognized = fmt::format(
      "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)",
      input);
  fuzz::expect(due.error() == unrecognized || due.error() == fmt::format("ambiguous local datetime '{}'", input),
               "an absolute spec refused with another text");
}

}  // namespace time_spec_fuzz
