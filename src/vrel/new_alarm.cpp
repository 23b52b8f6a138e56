#include "vrel/new_alarm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <system_error>

#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/trace.hpp"
#include "common/vrelery.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/replace.hpp"

namespace vrel::new_alarm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnrecognizedRelative =
    "unrecognized time spec '{}': expected +Nm, +Nh, or +NhMm";
constexpr std::string_view kUnrecognizedAbsolute =
    "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, "
    "+1h30m)";

std::string unrecognized_relative(std::string_view rest) {
  return fmt::format(fmt::runtime(kUnrecognizedRelative), fmt::format("+{}", rest));
}

std::string invalid_minutes(std::string_view rest) {
  return fmt::format("invalid minutes in '{}'", rest);
}

// A decimal signed 64-bit integer: an optional sign and one or more digits,
// nothing else.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a leading '-' but no '+'.
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;  // out of range
  }
  return value;
}

// value × factor, or nothing when it does not fit.
std::optional<std::int64_t> scaled(std::int64_t value, std::int64_t factor) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(value, factor, &out)) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::int64_t> sum(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return std::nullopt;
  }
  return out;
}

// Exactly `width` ASCII digits at the front of `text`, consumed.
std::optional<int> take_number(std::string_view& text, std::size_t width) {
  if (text.size() < width) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(width);
  return value;
}

bool take_char(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) {
    return false;
  }
  text.remove_prefix(1);
  return true;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// "%Y-%m-%dT%H:%M:%S" over the whole text, in fixed-width fields: a real
// calendar date and time, no offset, no fraction, nothing after the seconds.
std::optional<std::tm> parse_wall_clock(std::string_view text) {
  std::tm tm{};
  auto year = take_number(text, 4);
  if (!year || !take_char(text, '-')) return std::nullopt;
  auto month = take_number(text, 2);
  if (!month || !take_char(text, '-')) return std::nullopt;
  auto day = take_number(text, 2);
  if (!day || !take_char(text, 'T')) return std::nullopt;
  auto hour = take_number(text, 2);
  if (!hour || !take_char(text, ':')) return std::nullopt;
  auto minute = take_number(text, 2);
  if (!minute || !take_char(text, ':')) return std::nullopt;
  auto second = take_number(text, 2);
  if (!second || !text.empty()) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  return tm;
}

bool same_wall_clock(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// Every instant whose local time is the wall-clock time: none in a gap, two in
// an overlap. The offsets in force within a day of the wall time, each tried
// for whether its instant shows that wall time with that offset.
std::set<std::int64_t> local_instants(const std::tm& wall) {
  std::set<std::int64_t> instants;
  auto as_utc = platform::clock::utc_mktime(wall);
  if (!as_utc) {
    return instants;
  }
  constexpr std::int64_t kDay = 86400;
  constexpr std::int64_t kStep = 900;
  std::set<std::int64_t> offsets;
  for (std::int64_t t = *as_utc - kDay; t <= *as_utc + kDay; t += kStep) {
    if (auto local = platform::clock::local_time(t)) {
      offsets.insert(local->utc_offset);
    }
  }
  for (std::int64_t offset : offsets) {
    const std::int64_t instant = *as_utc - offset;
    auto local = platform::clock::local_time(instant);
    if (local && local->utc_offset == offset && same_wall_clock(local->fields, wall)) {
      instants.insert(instant);
    }
  }
  return instants;
}

// "%Y-%m-%dT%H:%M:%S" and the numeric offset ("+02:00") of a local time.
std::optional<std::string> local_rfc3339(std::int64_t epoch) {
  auto local = platform::clock::local_time(epoch);
  if (!local) {
    return std::nullopt;
  }
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local->fields);
  if (n == 0) {
    return std::nullopt;
  }
  return std::string(buffer, n) + common::time::utc_offset_text(local->utc_offset);
}

// Cuts every line feed and carriage return from the end.
std::string cut_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

std::string entries_debug_list(const std::vector<AlarmEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += fmt::format("({}, {})", entries[i].epoch, common::text::quoted(entries[i].message));
  }
  out += "]";
  return out;
}

// The system's text of a read error, without the path that heads it.
std::string system_text(const platform::IoError& error, const fs::path& path) {
  std::string_view message = error.message;
  const std::string head = path.string() + ": ";
  if (message.starts_with(head)) {
    message.remove_prefix(head.size());
  }
  return std::string(message);
}

void trace_line(std::string_view line) {
  if (common::trace::enabled()) {
    platform::console::err(fmt::format("{}\n", line));
  }
}

}  // namespace

std::int64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    common::stop("System clock before UNIX epoch");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec) {
  const std::int64_t now = now_secs();
  if (spec.starts_with('+')) {
    std::string_view rest = spec.substr(1);
    auto offset = parse_relative_secs(rest);
    if (!offset) {
      return offset;
    }
    auto due = sum(now, *offset);
    if (!due) {
      return std::unexpected(invalid_minutes(rest));
    }
    return *due;
  }
  return parse_absolute_time(spec);
}

std::expected<std::int64_t, std::string> parse_relative_secs(std::string_view rest) {
  if (auto h = rest.find('h'); h != std::string_view::npos) {
    auto hours = parse_integer(rest.substr(0, h));
    std::optional<std::int64_t> hour_secs = hours ? scaled(*hours, 3600) : std::nullopt;
    if (!hour_secs) {
      return std::unexpected(fmt::format("invalid hours in '{}'", rest));
    }
    std::string_view tail = rest.substr(h + 1);
    if (tail.empty()) {
      return *hour_secs;
    }
    if (!tail.ends_with('m')) {
      return std::unexpected(unrecognized_relative(rest));
    }
    auto minutes = parse_integer(tail.substr(0, tail.size() - 1));
    std::optional<std::int64_t> minute_secs = minutes ? scaled(*minutes, 60) : std::nullopt;
    std::optional<std::int64_t> total = minute_secs ? sum(*hour_secs, *minute_secs) : std::nullopt;
    if (!total) {
      return std::unexpected(invalid_minutes(rest));
    }
    return *total;
  }
  if (!rest.ends_with('m')) {
    return std::unexpected(unrecognized_relative(rest));
  }
  auto minutes = parse_integer(rest.substr(0, rest.size() - 1));
  std::optional<std::int64_t> minute_secs = minutes ? scaled(*minutes, 60) : std::nullopt;
  if (!minute_secs) {
    return std::unexpected(invalid_minutes(rest));
  }
  return *minute_secs;
}

std::expected<std::int64_t, std::string> parse_absolute_time(std::string_view spec) {
  if (auto parsed = common::time::parse_rfc3339(spec)) {
    return parsed->epoch;
  }
  auto wall = parse_wall_clock(spec);
  if (!wall) {
    return std::unexpected(fmt::format(fmt::runtime(kUnrecognizedAbsolute), spec));
  }
  auto instants = local_instants(*wall);
  if (instants.size() != 1) {
    return std::unexpected(fmt::format("ambiguous local datetime '{}'", spec));
  }
  return *instants.begin();
}

bool is_msys_mangled(std::string_view text) {
  const std::string valid = common::text::to_valid_utf8(text);
  std::string_view t = valid;
  const std::string_view trimmed = common::text::trim(t);
  t.remove_prefix(trimmed.empty() ? t.size() : static_cast<std::size_t>(trimmed.data() - t.data()));

  const auto is_ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (t.size() > 2 && is_ascii_letter(t[0]) && t[1] == ':' && t[2] == '/') {
    const std::string_view r = t.substr(3);
    if (r.starts_with("Program Files/Git/")) {
      return true;
    }
    std::string lower(r);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower.find("qfl-") != std::string::npos || lower.find("/zyk:") != std::string::npos ||
        lower.find("/claude") != std::string::npos) {
      return true;
    }
  }
  for (std::string_view root : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"}) {
    if (t.starts_with(root)) {
      return true;
    }
  }
  return false;
}

std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& args,
                                                     const std::optional<fs::path>& message_file) {
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) {
      joined += ' ';
    }
    joined += args[i];
  }
  if (!common::text::trim(joined).empty()) {
    return joined;
  }
  if (message_file) {
    const std::string shown = common::text::path_text(*message_file);
    auto text = platform::files::read_text(*message_file);
    if (!text) {
      return std::unexpected(
          fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}", shown, system_text(text.error(), *message_file)));
    }
    std::string body = cut_line_ends(std::move(*text));
    if (body.empty()) {
      return std::unexpected(fmt::format("NEW-ALARM-INVALID: message file {} is empty", shown));
    }
    return body;
  }
  auto input = platform::files::read_stdin_text();
  if (!input) {
    return std::unexpected(fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", input.error().message));
  }
  std::string body = cut_line_ends(std::move(*input));
  if (body.empty()) {
    return std::unexpected(std::string(
        "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on "
        "stdin."));
  }
  return body;
}

namespace {

// The entries the bytes of a cache file hold; bytes that are not UTF-8 hold
// none.
std::vector<AlarmEntry> entries_in(std::string_view bytes) {
  return common::text::is_valid_utf8(bytes) ? common::alarm_cache::parse(bytes)
                                            : std::vector<AlarmEntry>{};
}

}  // namespace

LoadedCache load_with_mtime(const fs::path& path) {
  LoadedCache loaded;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return loaded;
  }
  auto mtime = fs::last_write_time(path, ec);
  if (!ec) {
    loaded.mtime = mtime;
  }
  auto bytes = platform::files::read_regular(path, common::alarm_cache::kMaxBytes,
                                             platform::files::FinalLink::Follow);
  if (!bytes) {
    return loaded;
  }
  loaded.entries = entries_in(*bytes);
  return loaded;
}

namespace {

// The sibling a cache file is replaced through ("x.json" -> "x.json.tmp"); the
// writers of one cache take turns on it.
fs::path cache_sibling(const fs::path& path) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().native();
  return dir / (!name.empty() && common::text::is_valid_utf8(name) ? name + ".tmp"
                                                                   : "new_alarm.json.tmp");
}

std::string cache_text(const std::vector<AlarmEntry>& entries) {
  if (entries.empty()) {
    return "[]";
  }
  common::json::Json array = common::json::Json::array();
  for (const auto& entry : entries) {
    array.push_back({{"epoch", entry.epoch}, {"message", entry.message}});
  }
  return common::json::pretty(array);
}

// The entries that replace a cache, made from the entries its file holds
// (nothing when there is no file yet); nothing leaves the file as it is.
using CacheUpdate = std::function<std::optional<std::vector<AlarmEntry>>(
    const std::optional<std::vector<AlarmEntry>>& on_disk)>;

// Reads and replaces the cache file in the cache's turn. A file that cannot
// be read (one that is not a regular file included: nothing waits on it in
// the turn) stays as it is, `update` does not run and the error is returned;
// so it does when the new text would be larger than a reader reads. The new
// file is on disk before it replaces the old. True when replaced.
platform::IoResult<bool> update_cache(const fs::path& path, const CacheUpdate& update) {
  bool too_large = false;
  auto replaced = platform::replace::update_through(
      path, cache_sibling(path), common::alarm_cache::kMaxBytes, platform::files::FinalLink::Follow,
      [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        auto entries = update(current ? std::optional(entries_in(*current)) : std::nullopt);
        if (!entries) {
          return std::nullopt;
        }
        std::string text = cache_text(*entries);
        if (text.size() > common::alarm_cache::kMaxBytes) {
          too_large = true;
          return std::nullopt;
        }
        return text;
      },
      platform::replace::Flush::BeforeRename);
  if (too_large) {
    return std::unexpected(platform::IoError::invalid_data(
        common::text::path_text(path) + ": the cache would be larger than " +
        std::to_string(common::alarm_cache::kMaxBytes) + " bytes"));
  }
  return replaced;
}

bool is_due(const AlarmEntry& entry, std::int64_t now) { return entry.epoch <= now; }

}  // namespace

void write_back(const fs::path& path, const std::vector<AlarmEntry>& entries) {
  (void)platform::replace::write_through(path, cache_sibling(path), cache_text(entries),
                                         platform::replace::Flush::BeforeRename);
}

platform::IoResult<void> add_to_cache(const fs::path& path, const AlarmEntry& entry) {
  VREL_TRY(update_cache(path, [&](const std::optional<std::vector<AlarmEntry>>& on_disk) {
    std::vector<AlarmEntry> entries = on_disk.value_or(std::vector<AlarmEntry>{});
    entries.push_back(entry);
    return std::optional(std::move(entries));
  }));
  return {};
}

std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
  const std::int64_t now = now_secs();
  std::optional<std::int64_t> next;
  for (const auto& entry : entries) {
    if (!is_due(entry, now) && (!next || entry.epoch < *next)) {
      next = entry.epoch;
    }
  }
  return next;
}

void fire_alarm(const AlarmEntry& entry, std::string_view perch) {
  // An epoch that has no local date-time shows as its number.
  const std::int64_t now = now_secs();
  const std::string fired = local_rfc3339(now).value_or(std::to_string(now));
  const std::string due = local_rfc3339(entry.epoch).value_or(std::to_string(entry.epoch));
  if (common::trace::enabled()) {
    platform::console::err(
        fmt::format("[FIRE] epoch={} target={} message={}\n", entry.epoch, due, entry.message));
  }
  const std::string body = fmt::format("TIMED PULSE (target={}; fired={}): {}", due, fired, entry.message);
  const fs::path root = common::vrelery::vrelery_dir();
  try {
    auto stored = common::spool::spool_message(perch, perch, body, root);
    if (!stored) {
      platform::console::err(
          fmt::format("[FIRE-ERROR] spool write failed for {}: {}\n", perch, stored.error().display()));
    } else if (common::trace::enabled()) {
      platform::console::err(fmt::format("[FIRE] spooled to {}\n", perch));
    }
  } catch (const std::exception& e) {
    platform::console::err(fmt::format("[FIRE-PANIC] {}: {}\n", perch, e.what()));
  } catch (...) {
    platform::console::err(fmt::format("[FIRE-PANIC] {}: unknown failure\n", perch));
  }
}

FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view perch) {
  const std::int64_t now = now_secs();
  FireResult result;
  result.remaining.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!is_due(entry, now)) {
      result.remaining.push_back(entry);
    } else {
      fire_alarm(entry, perch);
      ++result.fired;
    }
  }
  return result;
}

void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view perch, const fs::path& path) {
  trace_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
  if (cache.empty()) {
    trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return;
  }
  const std::int64_t now = now_secs();
  if (common::trace::enabled()) {
    trace_line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, entries_debug_list(cache)));
  }
  // In the cache's turn the file is the truth: only the due entries it holds
  // fire (the caller's list stands in while there is no file yet), and their
  // removal is on disk before any of them is stored. A crash in between loses
  // them; nothing can fire twice.
  std::optional<std::vector<AlarmEntry>> held;  // the entries found in the turn
  std::vector<AlarmEntry> due;
  std::vector<AlarmEntry> later;
  auto replaced = update_cache(path, [&](const std::optional<std::vector<AlarmEntry>>& on_disk) {
    held = on_disk.value_or(cache);
    const std::int64_t at = now_secs();
    for (const auto& entry : *held) {
      (is_due(entry, at) ? due : later).push_back(entry);
    }
    return due.empty() ? std::nullopt : std::optional(later);
  });
  std::size_t fired = 0;
  if (replaced && *replaced) {
    cache = std::move(later);
    for (const auto& entry : due) {
      fire_alarm(entry, perch);
    }
    fired = due.size();
  } else if (held) {
    // Nothing was due, or the removal could not be written: all stay pending.
    cache = std::move(*held);
  }
  // else the file could not be read: it and the caller's list stay as they are.
  trace_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", fired, cache.size()));
}

}  // namespace vrel::new_alarm
