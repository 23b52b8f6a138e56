// The state root and its directory tree, the perch file paths, atomic text
// replacement, the commune cursor, and the perch liveness, enumeration, soft
// stop and process functions. Every getter reads the environment afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.hpp"
#include "platform/error.hpp"
#include "platform/file_lock.hpp"
#include "platform/replace.hpp"

namespace common::vrelery {

namespace fs = std::filesystem;

// The state root: ZYK_HOME when set and non-empty, else platform_default();
// created when missing (a failure stops the program), private from its
// mkdir on (mode 0700), its missing parents as any directory is made. An
// existing root is used as it is, whatever its mode.
fs::path zyk_home();
// LOCALAPPDATA/zyk, else USERPROFILE/AppData/Local/zyk, else (here)
// XDG_STATE_HOME/zyk, else HOME/.local/state/zyk; not created.
fs::path platform_default();

// Top-level directories, each created when missing (a failure stops).
fs::path vrelery_dir();
fs::path psyche_dir();  // <root>/psyches/tracked
fs::path status_dir();
fs::path pulses_dir();
fs::path bin_dir();

// Perch paths: composed only (vrelery_dir() is created on the way), for any
// id. The functions that act on a perch id refuse one that is not one path
// component (id_validate::is_plain_component) before forming a path: the
// cursor writes nothing, the perch tests are false.
fs::path perch_dir(std::string_view id);
fs::path info_json_path(std::string_view id);
fs::path ready_file(std::string_view id);
fs::path last_commune_epoch_path(std::string_view id);

// The largest perch record that is read; a larger one reads as unreadable.
inline constexpr std::size_t kRecordMaxBytes = 64 * 1024;
// The text of the perch record at `info_path` when it is a regular file (not
// a link, FIFO or device: those are refused unopened or unread) of at most
// kRecordMaxBytes of UTF-8; the error otherwise (NotFound when missing).
platform::IoResult<std::string> read_record_text(const fs::path& info_path);
// read_record_text parsed as InfoJson; nothing when either fails.
std::optional<types::InfoJson> read_record(const fs::path& info_path);

// Writes the empty marker file at `path` (ready, .has-messages, .more-done,
// ...) by replacing the entry there: a link, FIFO or device in its place is
// replaced, never written through or waited on. Errors are ignored; a
// missing directory writes nothing, and so does a wait for the writers' turn
// that outlasts `deadline`.
void write_marker(const fs::path& path, platform::file_lock::Deadline deadline = std::nullopt);

fs::path session_cache_path();
void clear_session_cache();
// psyche_dir()/echo-input-{epoch}.jsonl
fs::path echo_input_path(std::int64_t epoch);

// CLAUDE_CONFIG_DIR/projects, else home_dir()/.claude/projects.
fs::path claude_projects_root();
// USERPROFILE, else (here) HOME; stops when neither is usable.
fs::path home_dir();
// Every character but an ASCII letter, digit or '-' becomes one '-'.
std::string encode_project_path(const fs::path& path);

// Writes `text` to a ".tmp" sibling and renames it over `path`, keeping the
// permission bits of the file it replaces (platform::replace). The writers
// of one path take turns (where the file system cannot lock, each fills a
// sibling of its own), so a reader sees the old or a new whole text. A wait
// for the turn that outlasts `deadline` fails with ETIMEDOUT, the file as it
// was.
platform::IoResult<void> atomic_write_string(const fs::path& path, std::string_view text,
                                             platform::file_lock::Deadline deadline = std::nullopt);
// atomic_write_string of the text `update` makes of the file's present text
// (nothing when there is no file), read while it holds the path's turn, so
// no other writer's change is lost. The file is read only when it is a
// regular file of at most `max_bytes`, a final link to one followed or
// refused as `final_link` says: a read that fails (another kind of entry, a
// refused link, a larger file) ends the update with its error; nothing from
// `update` leaves the file as it is. A followed link is replaced, not written
// through. A wait for the turn that outlasts `deadline` fails with ETIMEDOUT,
// the file as it was.
platform::IoResult<void> atomic_update_string(
    const fs::path& path, std::size_t max_bytes, platform::files::FinalLink final_link,
    const platform::replace::Update& update, platform::file_lock::Deadline deadline = std::nullopt);
// Copies `source` (a regular file, or a link to one) to a ".tmp" sibling
// (with its permission bits, only those a file it replaces has too) and
// renames it over `target`: a failed copy leaves no sibling and an earlier
// target whole, and a link at the target is replaced, not written through.
platform::IoResult<void> atomic_copy_file(const fs::path& source, const fs::path& target);
// Holds off every atomic_write_string, atomic_update_string and
// atomic_copy_file of `path` while the lock lives: each waits before it
// writes, and then writes afresh (or fails when the directory is gone).
// Nothing where the file system cannot lock files. A wait for a writer's
// turn to end that outlasts `deadline` fails with ETIMEDOUT.
platform::IoResult<std::optional<platform::replace::WriterLock>> lock_atomic_writes(
    const fs::path& path, platform::file_lock::Deadline deadline = std::nullopt);
// The sibling atomic_write_string writes through (info.json -> info.json.tmp,
// cursor -> cursor.epoch.tmp).
fs::path atomic_temp_sibling(const fs::path& path);

void write_last_commune_epoch(std::string_view id, std::int64_t epoch);
void bump_commune_cursor(std::string_view id);
std::int64_t unix_now_secs();
// "{nanoseconds since the epoch}-{pid}"; stops when the clock is before 1970.
std::string generate_session_id();

// ---- Liveness, enumeration, soft stop, processes ---------------------------

using Pid = std::uint32_t;

bool is_pid_alive(Pid pid);
void kill_process(Pid pid);

// The process of a perch record that may be ended as the perch's: the
// record's numeric pid, unless it is this very process or one that started
// after the record was written (its `started`, whole seconds: only a start
// after the end of that second counts), for the system reuses pids. A record
// time or a process start that cannot be read keeps the pid.
std::optional<Pid> perch_process(const types::InfoJson& record);

std::optional<Pid> read_info_pid(const fs::path& perch);
std::optional<Pid> read_info_parent_pid(const fs::path& perch);

// ready exists, info.json parses, its pid is alive or a text.
bool is_perch_online(std::string_view id);
// ready exists, and the record gives no numeric pid, or the pid or the
// parent pid is alive.
bool is_perch_online_or_parent(std::string_view id);
bool is_perch_pid_alive(std::string_view id);
bool perch_info_exists(std::string_view id);
// "<prefix>-w<digits>" (the first "-w" counts).
bool is_worker_perch(std::string_view id);

// (directory name, record) of every perch directory with a readable record
// and a name that is UTF-8 text, in listing order.
std::vector<std::pair<std::string, types::InfoJson>> enumerate_perches();

// Removes ready, poison, .idle-ready, .has-messages and the *.msg entries
// (directories apart) of the perch's own inbox directory, never through a
// link in the inbox's place.
void soft_stop_perch(const fs::path& perch);

// The nearest of ten ancestors whose name starts with "claude", else the own parent.
std::optional<Pid> claude_ancestor_pid();

}  // namespace common::vrelery
