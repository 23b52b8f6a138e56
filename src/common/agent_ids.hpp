// The per-project agent history .claude/LIVE_AGENT_IDS.json: which live
// agents were used in this project, when each was last active, and which one
// was last started or revived. Readers take layouts 1 (bare ids) and 2;
// writers always write layout 2. Also the UTC stamp and its reverse parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace common::agent_ids {

namespace fs = std::filesystem;

struct AgentEntry {
  std::string id;
  std::string last_active;  // "%Y-%m-%dT%H:%M:%SZ"

  bool operator==(const AgentEntry&) const = default;
};

struct AgentIdsState {
  std::vector<AgentEntry> ids;  // in file order; may hold an id twice
  std::string last_used;        // empty when none
  std::uint32_t version = 2;    // as read (1 when the file names none)

  bool operator==(const AgentIdsState&) const = default;
};

// Why a history is bumped. Only Start and Revive move last_used.
enum class AgentEvent { Start, Revive, Reattach, Commune, EchoCommune };

// Whether a bump with this event sets last_used (Start, Revive).
bool sets_last_used(AgentEvent event);

// The relative path ".claude/LIVE_AGENT_IDS.json"; opening it resolves it
// against the current directory of the moment.
fs::path project_agent_ids_path();

// The largest history that is read; a larger one reads as unreadable.
inline constexpr std::size_t kHistoryMaxBytes = 16 * 1024 * 1024;

// The history in the file; never fails. It is read only when it is a regular
// file of at most kHistoryMaxBytes, in its place or at the end of a link (a
// FIFO, a device or a directory is refused unopened or unread, never waited
// on). Missing or unreadable: the empty
// history (version 2). Malformed JSON: the empty history and one line
// "[agent_ids] malformed JSON at {}: {} — treating as empty" on stderr.
AgentIdsState read_from(const fs::path& path);

// The two-space pretty version-2 text of a history (no final line break).
std::string to_text(const AgentIdsState& state);

// Creates the parent directory when needed, then replaces the file with
// to_text(state) through atomic_write_string.
platform::IoResult<void> write_to(const fs::path& path, const AgentIdsState& state);

// Refreshes (or appends) the first entry of `id` with the present UTC stamp,
// sets last_used for Start and Revive, and writes the history back, all in
// the file's turn. The file is read as read_from reads it; one that exists
// but cannot be read (bytes that are not UTF-8 included) stays as it is. A
// link in its place is replaced by a plain file, the file it named left as it
// was; a write error is ignored.
void bump_at(const fs::path& path, std::string_view id, AgentEvent event);

// bump_at on project_agent_ids_path().
void bump(std::string_view id, AgentEvent event);

// read_from on project_agent_ids_path().
AgentIdsState read_project_ids();

// The file's modification time as a UTC stamp in whole seconds;
// "1970-01-01T00:00:00Z" when it cannot be read or lies before 1970.
std::string file_mtime_iso(const fs::path& path);

// The present moment in UTC as "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();
// A unix second in UTC as "%Y-%m-%dT%H:%M:%SZ" (before 1970 and beyond year
// 9999 clamp to the ends of that range).
std::string iso_utc_at(std::int64_t epoch);

// The whole unix seconds of an RFC 3339 text (offset applied, fraction
// dropped); 0 when it does not parse.
std::int64_t iso_to_epoch(std::string_view text);

}  // namespace common::agent_ids
