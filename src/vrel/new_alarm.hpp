// One-shot timed reminders of a perch: time specs, the reminder body, the
// alarm cache file (pulses/<perch id>.json) and firing due reminders into the
// perch's own spool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/alarm_cache.hpp"
#include "platform/error.hpp"

namespace vrel::new_alarm {

// One pending reminder: due at `epoch` (unix seconds, UTC).
using common::alarm_cache::AlarmEntry;

// The current unix seconds; stops the program when the clock is before 1970.
std::int64_t now_secs();

// "+30m", "+2h", "+1h30m" (from now), RFC 3339, or a local wall-clock
// "YYYY-MM-DDTHH:MM:SS"; the due time or the refusal text.
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec);
// The offset in seconds of a relative spec without its leading "+".
std::expected<std::int64_t, std::string> parse_relative_secs(std::string_view rest);
std::expected<std::int64_t, std::string> parse_absolute_time(std::string_view spec);

// True when the text looks like a path that an MSYS shell made of a slash
// command or a POSIX path.
bool is_msys_mangled(std::string_view text);

// The body: the joined words, else the message file, else standard input
// (trailing CR/LF cut from the last two).
std::expected<std::string, std::string> resolve_body(
    const std::vector<std::string>& args, const std::optional<std::filesystem::path>& message_file);

struct LoadedCache {
  std::vector<AlarmEntry> entries;
  std::optional<std::filesystem::file_time_type> mtime;
};
// Never fails: a missing, unreadable or malformed file gives no entries. The
// file is read only when it is a regular file of at most
// common::alarm_cache::kMaxBytes, in its place or at the end of a link; a
// FIFO, a device or a directory there reads as unreadable, unopened or unread.
LoadedCache load_with_mtime(const std::filesystem::path& path);

// Replaces the cache file through a ".tmp" sibling, flushed to disk before
// the rename; failures are silent. The writers of one cache (write_back,
// add_to_cache, drain_due_into_cache) take turns, so readers see whole files
// and no update is lost.
void write_back(const std::filesystem::path& path, const std::vector<AlarmEntry>& entries);

// Appends `entry` to the cache file (created when missing), read and written
// in the cache's turn, read as load_with_mtime reads it. A file that cannot be
// read (a FIFO or device in its place or at the end of a link included) is
// left as it is and the read's error returned; so is one that would grow past
// common::alarm_cache::kMaxBytes. A link in its place is replaced by a plain
// file, the file it named left as it was.
platform::IoResult<void> add_to_cache(const std::filesystem::path& path, const AlarmEntry& entry);

// The smallest epoch after now.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);

// Stores the "TIMED PULSE" message in the perch's own spool, the perch as
// sender; never fails, reports on standard error.
void fire_alarm(const AlarmEntry& entry, std::string_view perch);

struct FireResult {
  std::vector<AlarmEntry> remaining;  // not yet due, in order
  std::size_t fired = 0;
};
// Fires every entry at or before now.
FireResult fire_expired_inline(const std::vector<AlarmEntry>& entries, std::string_view perch);

// Fires, at most once each, the due entries that the file at `path` holds in
// the cache's turn (those of `cache` while there is no file yet): the file is
// rewritten without them before any is stored, and when that cannot be done,
// or the file cannot be read, nothing fires. `cache` ends as the entries left
// pending in the file. An empty `cache` returns at once.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view perch,
                          const std::filesystem::path& path);

}  // namespace vrel::new_alarm
