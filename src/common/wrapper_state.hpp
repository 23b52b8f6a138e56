// The wrapper hand-off record wrapper-state.json: a one-shot record one
// process leaves for the next, deleted by its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace common::wrapper_state {

namespace fs = std::filesystem;

struct WrapperHandoffState {
  std::string session_uuid;
  std::uint32_t gen = 0;
  std::uint64_t last_fresh_launch_epoch = 0;

  bool operator==(const WrapperHandoffState&) const = default;
};

std::string debug_text(const WrapperHandoffState& state);

// The two-space pretty JSON text, members in field order (no final line break).
std::string to_text(const WrapperHandoffState& state);

// Strict reader: an object with the three members (any order, others
// ignored, none twice, each of its type and range), or the array
// [session_uuid, gen, last_fresh_launch_epoch]. The error says what is wrong.
std::expected<WrapperHandoffState, std::string> from_text(std::string_view text);

// The path write_atomic writes through: the extension replaced by
// "json.tmp" ("x.txt" -> "x.json.tmp"; no extension -> "x.json.tmp").
fs::path temp_path(const fs::path& path);

// Writes the record to temp_path(path) and renames it over `path`, one
// writer of the path at a time; returns the error of the step that failed
// (a failed rename leaves the temporary).
platform::IoResult<void> write_atomic(const fs::path& path, const WrapperHandoffState& state);

// The largest record file that is read; a larger one reads as unreadable.
inline constexpr std::size_t kRecordMaxBytes = 1024 * 1024;

// The record in the file, removing the file, under the lock write_atomic
// holds: each record written is taken by one reader or is still there.
// Where the directory may not be written, so that no lock can be had, the
// record is read without it (and stays, as it cannot be removed).
// The file is read only when it is a regular file of at most
// kRecordMaxBytes: a link, FIFO or device in its place is refused unopened
// or unread, so no call waits on one while holding the lock. Unreadable or
// not UTF-8: nothing, and the file stays. Malformed: nothing, and the file
// is removed.
std::optional<WrapperHandoffState> load_and_delete(const fs::path& path);

}  // namespace common::wrapper_state
