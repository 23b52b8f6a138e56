// The message spool: a perch's store-and-forward inbox, `spool.db` in the
// perch directory under the given root. Drained rows are marked delivered,
// never deleted; only expired rows are purged. Every operation opens and
// closes its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "platform/file_lock.hpp"

namespace common::spool {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::DbError;
using sqlite::DbResult;

inline constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Created at every open, so that the module's own statements read the
// pending rows and the rows with a lifetime without scanning the history.
inline constexpr std::string_view kCreatePendingIndex =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0";
inline constexpr std::string_view kCreateExpiryIndex =
    "CREATE INDEX IF NOT EXISTS messages_expiry ON messages (created_at + ttl_seconds) "
    "WHERE ttl_seconds > 0";

// One pending row as peek_all shows it.
struct PeekRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const PeekRow&) const = default;
};

// Opens `root`/`id`/spool.db (creating the perch directory and the file), WAL
// kept between connections, busy timeout 5000 ms, table created, the
// delivered and deferred columns added to an older table, the two indexes
// above created. An id that is not one path component is refused.
DbResult<Database> open_spool(std::string_view id, const fs::path& root);

// Unix seconds of the system clock; stops with "System clock before UNIX
// epoch" before 1970.
std::int64_t now_epoch();

// The longest a writer of rows waits for the turn of another writer of the
// marker; past it the marker is passed over, the rows staying stored.
inline constexpr std::chrono::milliseconds kMarkerWait{250};

// The writers of rows below store them at most once: what follows the
// commit (the marker, the close) cannot fail the call, and an error, or an
// exception, always means that nothing was stored.

// Stores a pending row (deferred = 0) and, once stored, writes the marker,
// waiting kMarkerWait at most. A sender or body that is not valid UTF-8 is
// refused before anything is opened: such a row could never be read back.
DbResult<void> spool_message(std::string_view id, std::string_view from, std::string_view body,
                             const fs::path& root);
// The same with deferred = 1.
DbResult<void> spool_message_deferred(std::string_view id, std::string_view from,
                                      std::string_view body, const fs::path& root);

// One message of a batch: its sender and its body.
struct Message {
  std::string_view from;
  std::string_view body;
};
// Stores the messages as spool_message stores each, in one transaction on
// one connection, so that all are stored or none; then writes the marker
// once, waiting for its writers' turn until `marker_deadline` at most
// (kMarkerWait from the commit when none is given). A message that
// spool_message would refuse refuses the batch before anything is opened;
// an empty batch opens nothing.
DbResult<void> spool_messages(std::string_view id, std::span<const Message> messages, const fs::path& root,
                              platform::file_lock::Deadline marker_deadline = std::nullopt);

// Writes the empty `.has-messages` in perch_dir(id) of the state tree (never
// creating the perch directory), waiting for its writers' turn until
// `deadline` at most; errors are ignored.
void mark_has_messages(std::string_view id, platform::file_lock::Deadline deadline = std::nullopt);

// Deletes the rows whose positive lifetime has run out.
DbResult<void> purge_expired(Database& db);

// Pending, unexpired rows (all / non-deferred only); no purge.
DbResult<std::int64_t> pending_count(std::string_view id, const fs::path& root);
DbResult<std::int64_t> pending_count_non_deferred(std::string_view id, const fs::path& root);

// The body alone without a sender, else "__REPLY_TO__:{from}\n{body}".
std::string drained_text(std::string_view from, std::string_view body);

// Purge, select and marks run in one BEGIN IMMEDIATE transaction: a row is
// handed out once, and a failed drain marks nothing. A row is unreadable
// when its columns are not an integer and two texts, or a text is not valid
// UTF-8; unreadable rows stay pending.
// The oldest pending row (deferred included), marked delivered; nothing when
// none is pending; an unreadable row is an error.
DbResult<std::optional<std::string>> drain_one(std::string_view id, const fs::path& root);
// Every readable pending row, oldest first, marked delivered.
DbResult<std::vector<std::string>> drain_all(std::string_view id, const fs::path& root);
// The same, leaving deferred rows pending.
DbResult<std::vector<std::string>> drain_non_deferred(std::string_view id, const fs::path& root);

// The readable pending rows, oldest first, after a purge; nothing is marked.
DbResult<std::vector<PeekRow>> peek_all(std::string_view id, const fs::path& root);

// Marks the given rows delivered, all or none; an empty list opens nothing.
DbResult<void> mark_delivered(std::string_view id, std::span<const std::int64_t> ids,
                              const fs::path& root);

}  // namespace common::spool
