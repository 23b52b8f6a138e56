// A small owner of the SQLite C API: a database connection, prepared
// statements with positional parameters, type-checked column reads, and the
// database error (SQLite's result code and message).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace common::sqlite {

// A failed database step: SQLite's (extended) result code, its message and,
// for a file that could not be opened or an I/O error, the errno behind it.
struct DbError {
  int code = SQLITE_ERROR;
  std::string message;
  int os_error = 0;

  // The message alone, as the error texts of the callers show it.
  const std::string& display() const { return message; }
  // Whether the same step may succeed later without anyone mending anything:
  // another connection held the lock (busy, locked), or a file could not be
  // opened for want of a descriptor (EMFILE, ENFILE).
  bool passes_by_waiting() const;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

// How long a connection waits for another's lock before it answers busy.
// It polls for the lock meanwhile (see busy_pause), so that a waiter among
// many writers gets its turn. SQLite answers busy at once, without waiting,
// where a wait could deadlock: a transaction that has read and then writes.
// Writers therefore write in autocommit statements or start with BEGIN
// IMMEDIATE.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The pause before try `tries` + 1 of a wait for a lock that has lasted
// `waited`: from n to just under 2n, `jitter` in [0, 1) placing it, where n is
// 1 ms for the first three tries, then 1 ms more each try up to 4 ms; cut
// short at the busy timeout, and none once that has passed.
std::optional<std::chrono::microseconds> busy_pause(std::chrono::microseconds waited, int tries, double jitter);

// Which busy wait the connections opened from now on get: the polls above,
// or SQLite's own handler with the same timeout, there only so that the two
// can be measured side by side. Process-wide; the polls unless changed.
enum class BusyWait { Polls, SqliteHandler };
void set_busy_wait(BusyWait wait);

// Call once at start-up, after platform::env::init_process() and before any
// thread: initialises SQLite and hands it the temporary directory, so that it
// never reads the environment itself.
void init_process();

// A positional parameter value: ?1 takes the first of a list, and so on.
using Param = std::variant<std::int64_t, std::string_view>;

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Database;

// How far a kept WAL may grow: once a commit leaves it with
// `checkpoint_pages` pages, or a connection closes on a WAL that long, a
// checkpoint copies them back and empties it (journal_size_limit =
// `size_limit_bytes` caps the file should it ever be started over in place).
// Every first connection to a file reads the whole WAL, so a short one keeps
// opening cheap.
struct WalBound {
  int checkpoint_pages = 0;
  std::int64_t size_limit_bytes = 0;
};

// A prepared statement; finalized on destruction; move-only.
class Statement {
 public:
  ~Statement();
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds ?1.. in order; the error names the failing parameter's code.
  DbResult<void> bind(std::initializer_list<Param> params);
  // One step: true when a row is there to read, false when done.
  DbResult<bool> step();
  // Back to the start, bindings kept.
  void reset();

  ColumnType column_type(int column) const;
  // The column's value only when SQLite stores it with that type; no conversion.
  std::optional<std::int64_t> int64_at(int column) const;
  std::optional<std::string> text_at(int column) const;
  // The same without a copy; valid until the next step, reset or destruction.
  std::optional<std::string_view> text_view_at(int column) const;
  // The column read once: an integer or a text view (valid as above) when
  // SQLite stores it so, else the type it has.
  std::variant<std::int64_t, std::string_view, ColumnType> value_at(int column) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// An open connection; closed on destruction (an open transaction rolls back,
// a WAL over its bound is emptied when no reader holds it); move-only.
class Database {
 public:
  // Opens read-write, creating the file when missing (never the directory).
  // The connection waits for locks up to the busy timeout (see above).
  // The connection and its statements are used by one thread at a time.
  static DbResult<Database> open(const std::filesystem::path& path);

  ~Database();
  Database(Database&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), wal_bound_pages_(std::exchange(other.wal_bound_pages_, 0)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs a batch of statements without parameters.
  DbResult<void> exec(std::string_view sql);
  DbResult<Statement> prepare(std::string_view sql);
  // Prepares, binds and steps one statement to its end; the changed-row count.
  DbResult<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params = {});
  // "PRAGMA journal_mode = WAL", with the WAL kept between connections: no
  // checkpoint at close, the -wal and -shm files left in place for the next
  // connection. `bound` keeps it short. The switch is tried again while
  // another connection holds the file, until the busy timeout has passed, so
  // that first users of a new file all wait. (The busy wait itself is the
  // connection's from its open.)
  DbResult<void> set_wal_and_busy_timeout(const WalBound& bound);

  // The last error of this connection as a DbError.
  DbError last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  void close();
  // The WAL file holds at least the bound's pages.
  bool wal_over_bound();
  sqlite3* db_;
  int wal_bound_pages_ = 0;
};

}  // namespace common::sqlite
