#include "common/spool.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/protocol.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"
#include "common/vrelery.hpp"

namespace common::spool {

namespace {

using sqlite::ColumnType;
using sqlite::Statement;

constexpr std::string_view kInsert =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
constexpr std::string_view kInsertDeferred =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";
constexpr std::string_view kSelectPending =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kSelectPendingNonDeferred =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kSelectFirstPending =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view kSelectPeek =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kMarkOne = "UPDATE messages SET delivered = 1 WHERE id = ?1";

// A message writes three pages or so. Each checkpoint costs three flushes,
// shared by the messages since the last one; each first connection reads
// the whole WAL. 128 pages (about 40 messages) keeps both small.
constexpr sqlite::WalBound kWalBound{.checkpoint_pages = 128, .size_limit_bytes = 1024 * 1024};

// The columns of a row as the selects above name them, with their types.
constexpr std::array<std::pair<std::string_view, ColumnType>, 4> kColumns = {{
    {"id", ColumnType::Integer},
    {"from_id", ColumnType::Text},
    {"body", ColumnType::Text},
    {"created_at", ColumnType::Integer},
}};

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

// A row of the selects above, its texts viewing the statement's columns
// (valid until its next step).
struct RowView {
  std::int64_t id = 0;
  std::string_view from_id;
  std::string_view body;
  std::int64_t created_at = 0;
};

ColumnType type_of(const std::variant<std::int64_t, std::string_view, ColumnType>& value) {
  if (std::holds_alternative<std::int64_t>(value)) {
    return ColumnType::Integer;
  }
  if (std::holds_alternative<std::string_view>(value)) {
    return ColumnType::Text;
  }
  return std::get<ColumnType>(value);
}

// The first `count` columns of the row, each read once; the first whose
// stored type is not the expected one, or whose text is not valid UTF-8, as
// an error.
std::expected<RowView, DbError> view_row(const Statement& row, int count) {
  RowView out;
  for (int column = 0; column < count; ++column) {
    auto [name, expected] = kColumns[static_cast<std::size_t>(column)];
    const auto value = row.value_at(column);
    const ColumnType actual = type_of(value);
    if (actual != expected) {
      return std::unexpected(DbError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                                  type_name(actual), column, name)});
    }
    if (const auto* text = std::get_if<std::string_view>(&value)) {
      if (auto bad = protocol::utf8_error(*text)) {
        return std::unexpected(DbError{
            SQLITE_MISMATCH, fmt::format("Invalid UTF-8 text at index: {}, name: {}: {}", column, name, *bad)});
      }
    }
    switch (column) {
      case 0: out.id = std::get<std::int64_t>(value); break;
      case 1: out.from_id = std::get<std::string_view>(value); break;
      case 2: out.body = std::get<std::string_view>(value); break;
      default: out.created_at = std::get<std::int64_t>(value); break;
    }
  }
  return out;
}

// The row with its texts copied out of the statement.
PeekRow owned(const RowView& view) {
  return PeekRow{view.id, std::string(view.from_id), std::string(view.body), view.created_at};
}

// A row of the selects above; nothing when it is unreadable.
std::optional<PeekRow> read_row(const Statement& row, int count) {
  auto view = view_row(row, count);
  if (!view) {
    return std::nullopt;
  }
  return owned(*view);
}

// Every readable row of `sql`, unreadable ones left out.
DbResult<std::vector<PeekRow>> collect_rows(Database& db, std::string_view sql, int count) {
  VREL_TRY_ASSIGN(Statement statement, db.prepare(sql));
  std::vector<PeekRow> rows;
  for (;;) {
    VREL_TRY_ASSIGN(bool more, statement.step());
    if (!more) {
      break;
    }
    if (auto row = read_row(statement, count)) {
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

// Marks each row id delivered; ids without a row change nothing.
DbResult<void> mark_ids(Database& db, std::span<const std::int64_t> ids) {
  if (ids.empty()) {
    return {};
  }
  VREL_TRY_ASSIGN(Statement statement, db.prepare(kMarkOne));
  for (std::int64_t row_id : ids) {
    statement.reset();
    VREL_TRY(statement.bind({row_id}));
    VREL_TRY(statement.step());
  }
  return {};
}

// Opens the spool and starts the write transaction of a drain: the purge, the
// select and the marks then see and change one state, and no other drain can
// select the same rows in between. Closing the connection without COMMIT
// rolls everything back.
DbResult<Database> open_for_drain(std::string_view id, const fs::path& root) {
  VREL_TRY_ASSIGN(Database db, open_spool(id, root));
  VREL_TRY(db.exec("BEGIN IMMEDIATE"));
  VREL_TRY(purge_expired(db));
  return db;
}

// Every readable row of `select` is collected first, each drained text built
// straight from the columns; then the rows are marked.
DbResult<std::vector<std::string>> drain_with(std::string_view id, const fs::path& root,
                                              std::string_view select) {
  VREL_TRY_ASSIGN(Database db, open_for_drain(id, root));
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  {
    VREL_TRY_ASSIGN(Statement statement, db.prepare(select));
    for (;;) {
      VREL_TRY_ASSIGN(bool more, statement.step());
      if (!more) {
        break;
      }
      auto row = view_row(statement, 3);
      if (!row) {
        continue;
      }
      ids.push_back(row->id);
      texts.push_back(drained_text(row->from_id, row->body));
    }
  }
  VREL_TRY(mark_ids(db, ids));
  VREL_TRY(db.exec("COMMIT"));
  return texts;
}

// A text that would make the row unreadable, as an error.
std::optional<DbError> invalid_text(std::string_view what, std::string_view text) {
  if (auto bad = protocol::utf8_error(text)) {
    return DbError{SQLITE_MISMATCH, fmt::format("{} is not valid UTF-8: {}", what, *bad)};
  }
  return std::nullopt;
}

// Stores each message as one row of `sql` (one of the inserts above), the
// rows of more than one in one transaction. Returns once the connection is
// closed: on success the rows are committed, on an error or an exception
// none is.
DbResult<void> store_rows(std::string_view sql, std::string_view id, std::span<const Message> messages,
                          const fs::path& root) {
  VREL_TRY_ASSIGN(Database db, open_spool(id, root));
  const bool batch = messages.size() > 1;
  if (batch) {
    VREL_TRY(db.exec("BEGIN IMMEDIATE"));
  }
  {
    VREL_TRY_ASSIGN(Statement statement, db.prepare(sql));
    const std::int64_t now = now_epoch();
    for (const Message& message : messages) {
      statement.reset();
      VREL_TRY(statement.bind({message.from, message.body, now, std::int64_t{0}}));
      VREL_TRY(statement.step());
    }
  }
  if (batch) {
    VREL_TRY(db.exec("COMMIT"));
  }
  return {};
}

// The marker after stored rows. Whatever happens here (the state root cannot
// be made, no memory) the rows stay stored: a caller that saw this as a
// failed write would store them again.
void mark_stored(std::string_view id, platform::file_lock::Deadline deadline) noexcept {
  try {
    mark_has_messages(id, deadline.value_or(std::chrono::steady_clock::now() + kMarkerWait));
  } catch (...) {
  }
}

DbResult<void> insert(std::string_view sql, std::string_view id, std::span<const Message> messages,
                      const fs::path& root, platform::file_lock::Deadline marker_deadline) {
  if (messages.empty()) {
    return {};
  }
  for (const Message& message : messages) {
    for (auto error : {invalid_text("sender id", message.from), invalid_text("message body", message.body)}) {
      if (error) {
        return std::unexpected(std::move(*error));
      }
    }
  }
  VREL_TRY(store_rows(sql, id, messages, root));
  mark_stored(id, marker_deadline);
  return {};
}

DbResult<std::int64_t> count(std::string_view sql, std::string_view id, const fs::path& root) {
  VREL_TRY_ASSIGN(Database db, open_spool(id, root));
  VREL_TRY_ASSIGN(Statement statement, db.prepare(sql));
  VREL_TRY(statement.bind({now_epoch()}));
  VREL_TRY_ASSIGN(bool row, statement.step());
  if (!row) {
    return std::unexpected(DbError{SQLITE_ERROR, "Query returned no rows"});
  }
  auto value = statement.int64_at(0);
  if (!value) {
    return std::unexpected(DbError{SQLITE_MISMATCH, "Invalid column type at index: 0"});
  }
  return *value;
}

}  // namespace

DbResult<Database> open_spool(std::string_view id, const fs::path& root) {
  if (!id_validate::is_plain_component(id)) {
    return std::unexpected(DbError{SQLITE_CANTOPEN, id_validate::invalid_perch_id_text(id)});
  }
  const fs::path perch = root / fs::path(std::string(id));
  // A perch directory that a listener made for its gate goes with its
  // release when nothing else is in it: one removed between the two steps is
  // made again, once.
  auto opened = [&]() -> DbResult<Database> {
    std::error_code ec;
    fs::create_directories(perch, ec);
    if (ec) {
      return std::unexpected(DbError{SQLITE_CANTOPEN,
                                     fmt::format("failed to create {}: {}", text::path_text(perch), ec.message()),
                                     ec.value()});
    }
    return Database::open(perch / "spool.db");
  };
  auto first = opened();
  if (!first && first.error().code == SQLITE_CANTOPEN && first.error().os_error == ENOENT) {
    first = opened();
  }
  VREL_TRY_ASSIGN(Database db, std::move(first));
  VREL_TRY(db.set_wal_and_busy_timeout(kWalBound));
  VREL_TRY(db.exec(kCreateTable));
  // An older table gains the columns; on a current one both fail, as expected.
  (void)db.exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db.exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  // After the columns: both indexes name them.
  VREL_TRY(db.exec(kCreatePendingIndex));
  VREL_TRY(db.exec(kCreateExpiryIndex));
  return db;
}

std::int64_t now_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) {
    common::stop("System clock before UNIX epoch");
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

DbResult<void> spool_message(std::string_view id, std::string_view from, std::string_view body,
                             const fs::path& root) {
  const Message message{from, body};
  return insert(kInsert, id, std::span(&message, 1), root, std::nullopt);
}

DbResult<void> spool_message_deferred(std::string_view id, std::string_view from,
                                      std::string_view body, const fs::path& root) {
  const Message message{from, body};
  return insert(kInsertDeferred, id, std::span(&message, 1), root, std::nullopt);
}

DbResult<void> spool_messages(std::string_view id, std::span<const Message> messages, const fs::path& root,
                              platform::file_lock::Deadline marker_deadline) {
  return insert(kInsert, id, messages, root, marker_deadline);
}

void mark_has_messages(std::string_view id, platform::file_lock::Deadline deadline) {
  if (!id_validate::is_plain_component(id)) {
    return;
  }
  // perch_dir composes only: when the perch directory is missing no marker
  // is written.
  vrelery::write_marker(vrelery::perch_dir(id) / ".has-messages", deadline);
}

DbResult<void> purge_expired(Database& db) {
  VREL_TRY(db.execute("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1",
                      {now_epoch()}));
  return {};
}

DbResult<std::int64_t> pending_count(std::string_view id, const fs::path& root) {
  return count(
      "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
      "ttl_seconds >= ?1)",
      id, root);
}

DbResult<std::int64_t> pending_count_non_deferred(std::string_view id, const fs::path& root) {
  return count(
      "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
      "created_at + ttl_seconds >= ?1)",
      id, root);
}

std::string drained_text(std::string_view from, std::string_view body) {
  if (from.empty()) {
    return std::string(body);
  }
  std::string text;
  text.reserve(protocol::kReplyMarker.size() + from.size() + 1 + body.size());
  text.append(protocol::kReplyMarker).append(from).append(1, '\n').append(body);
  return text;
}

DbResult<std::optional<std::string>> drain_one(std::string_view id, const fs::path& root) {
  VREL_TRY_ASSIGN(Database db, open_for_drain(id, root));
  std::optional<PeekRow> found;
  {
    VREL_TRY_ASSIGN(Statement statement, db.prepare(kSelectFirstPending));
    VREL_TRY_ASSIGN(bool row, statement.step());
    if (row) {
      VREL_TRY_ASSIGN(RowView view, view_row(statement, 3));
      found = owned(view);
    }
  }
  if (found) {
    VREL_TRY(mark_ids(db, std::span<const std::int64_t>(&found->id, 1)));
  }
  VREL_TRY(db.exec("COMMIT"));
  if (!found) {
    return std::optional<std::string>();
  }
  return drained_text(found->from_id, found->body);
}

DbResult<std::vector<std::string>> drain_all(std::string_view id, const fs::path& root) {
  return drain_with(id, root, kSelectPending);
}

DbResult<std::vector<std::string>> drain_non_deferred(std::string_view id, const fs::path& root) {
  return drain_with(id, root, kSelectPendingNonDeferred);
}

DbResult<std::vector<PeekRow>> peek_all(std::string_view id, const fs::path& root) {
  VREL_TRY_ASSIGN(Database db, open_spool(id, root));
  VREL_TRY(purge_expired(db));
  return collect_rows(db, kSelectPeek, 4);
}

DbResult<void> mark_delivered(std::string_view id, std::span<const std::int64_t> ids,
                              const fs::path& root) {
  if (ids.empty()) {
    return {};
  }
  VREL_TRY_ASSIGN(Database db, open_spool(id, root));
  VREL_TRY(db.exec("BEGIN IMMEDIATE"));
  VREL_TRY(mark_ids(db, ids));
  VREL_TRY(db.exec("COMMIT"));
  return {};
}

}  // namespace common::spool
