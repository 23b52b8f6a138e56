// A live agent's stored context in the psyche directory (<id>.md,
// <id>-memformat.xml, <id>.log), its status record, the git history of that
// directory and the post-signoff amendment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/child.hpp"

namespace live::context {

namespace fs = std::filesystem;

// The psyche directory <root>/psyches/tracked (created when missing).
fs::path context_dir();
// <root>/status/<id>.json (the status directory is created when missing).
fs::path psyche_status_path(std::string_view id);

// The text without its pulse log: from the first line that begins with
// "## Pulse Log (gen" on, dropped; the rest loses its trailing white space
// and gets one line feed. A text without such a line comes back unchanged.
std::string strip_pulse_log(std::string_view text);

// The largest context file (<id>.md, <id>-memformat.xml) that is read, and
// the largest status record; a larger one reads as unreadable.
inline constexpr std::size_t kContextMaxBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kStatusMaxBytes = 64 * 1024;

// "<memformat>\n{memformat}</memformat>\n\n" (when <id>-memformat.xml reads)
// followed by <id>.md (when it reads); nothing when neither reads, or when
// the id is not one path component. A file reads only when it is a regular
// file of UTF-8 of at most kContextMaxBytes, in its place or at the end of a
// link (not a FIFO, a device or a directory).
std::optional<std::string> load_psyche_context(std::string_view id);
// load_psyche_context with the pulse log cut off.
std::optional<std::string> load_psyche_context_stripped(std::string_view id);

struct PsycheStatus {
  std::uint32_t generation = 0;
  std::string session_name;
  std::string last_started;
};

// The status record of the agent, read through a link too; nothing when it
// is missing, unreadable (a FIFO, a device or a directory in its place or at
// the end of a link, more than kStatusMaxBytes, not UTF-8)
// or malformed (all three members are required, none given twice), or when
// the id is not one path component.
std::optional<PsycheStatus> read_psyche_status(std::string_view id);

// Commits the agent's files in `dir` (theirs alone, whatever ignore rules
// say) as "{id} g{generation} #{n}" and tags the generation
// "{id}-gen-{generation}" once, in the repository `dir/.git` only (made again
// when git does not take it as one), under an exclusive lock of `dir` held by
// every git run of the sequence and by nothing they leave running (no hooks,
// no background gc, no file-system monitor); git's lock files left there by
// killed runs are removed first. A lock held elsewhere for 20 s skips the
// commit. Without git, warns the agent's ready perch instead. Never fails; an
// invalid id does nothing.
void git_commit_context(const fs::path& dir, std::string_view id);

// A description of a git run: the program "git" from the PATH, no console
// window, none of git's variables that name a repository (GIT_DIR,
// GIT_INDEX_FILE, ...) in its environment; those that carry the user's
// settings (GIT_CONFIG_COUNT, GIT_CONFIG_PARAMETERS) stay.
platform::child::Command git_command();

struct AmendSignoffOutcome {
  bool amended = true;
};
std::string debug_text(const AmendSignoffOutcome& outcome);

// Appends "## Post-Signoff Amendment ({local time})" and the trimmed note to
// <id>.md (a read-modify-write renamed into place; <id>.md is read as
// load_psyche_context reads it, or the amendment is refused), then bumps the agent's
// commune cursor and commits the directory, under the lock of the commit
// from before the write. Refuses a note that is not UTF-8 before anything;
// a commit that git does not make (with the first line git wrote on standard
// error, trimmed and cut short), or that is skipped for want of the lock, is
// reported on standard error.
std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view id,
                                                                     std::string_view note);

}  // namespace live::context
