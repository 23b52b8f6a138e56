#include "common/sqlite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <system_error>
#include <thread>

#include "common/text.hpp"
#include "platform/error.hpp"
#include "platform/env.hpp"

namespace common::sqlite {

namespace {

// The errno behind a file not opened or an I/O error; SQLite keeps it for
// those alone, so for any other code it would be an earlier one's.
int os_error_of(sqlite3* db, int code) {
  const int primary = code & 0xFF;
  if (db == nullptr || (primary != SQLITE_CANTOPEN && primary != SQLITE_IOERR)) {
    return 0;
  }
  return sqlite3_system_errno(db);
}

DbError error_of(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return DbError{code, message != nullptr ? message : sqlite3_errstr(code), os_error_of(db, code)};
}

using Clock = std::chrono::steady_clock;

// A jitter for busy_pause, different for each waiter, so that waiters do
// not poll in step.
double jitter() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// Sleeps before try `tries` + 1 of a wait that began at `began`; false once
// the busy timeout has passed.
bool pause_before_next_try(Clock::time_point began, int tries) {
  const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
  const auto pause = busy_pause(waited, tries, jitter());
  if (!pause) {
    return false;
  }
  std::this_thread::sleep_for(*pause);
  return true;
}

// The busy handler of every connection: while another connection holds the
// lock, polls for it (see busy_pause) until the busy timeout has passed since
// the wait began. Among writers that keep the lock busy, the lock goes to
// whichever waiter tries first once it is let go, so a waiter's share of the
// turns follows how often it polls. SQLite's own handler backs off to sleeps
// of 100 ms: its long waiters sleep through the moments the lock is free
// while newer ones take it many times, and may give up at the timeout. Each
// poll costs a wake-up, though, so a wait polls every millisecond or two for
// its first few tries only, which keeps a wait among few writers short, and
// then every 4 to 8 ms: seldom enough to be cheap, often enough that the
// first tries of newer waiters take few of its turns.
// SQLite calls it with `tries` = 0 at the start of each wait; a wait runs
// within one call on one thread, so its start is kept per thread.
int wait_in_polls(void*, int tries) {
  thread_local Clock::time_point began;
  if (tries == 0) {
    began = Clock::now();
  }
  return pause_before_next_try(began, tries) ? 1 : 0;
}

std::atomic<BusyWait> busy_wait{BusyWait::Polls};

void wait_for_locks(sqlite3* db) {
  if (busy_wait.load(std::memory_order_relaxed) == BusyWait::SqliteHandler) {
    sqlite3_busy_timeout(db, static_cast<int>(kBusyTimeout.count()));
  } else {
    sqlite3_busy_handler(db, wait_in_polls, nullptr);
  }
}

// Copies the WAL back and empties it, tried once without waiting: when a
// reader still uses the WAL, it gives up and a later call tries again.
void truncate_wal_now(sqlite3* db, const char* name) {
  sqlite3_busy_handler(db, nullptr, nullptr);
  (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  wait_for_locks(db);
}

// Called after each commit with the pages in the WAL. SQLite's own automatic
// checkpoint cannot keep a WAL short across connections: it copies the pages
// back but leaves the WAL in place, and the next connection, the first to
// open the file again, rebuilds the WAL index with none of them counted as
// copied, so the WAL is never started over and grows with every write. A
// truncating checkpoint empties it instead.
int checkpoint_when_long(void* pages_limit, sqlite3* db, const char* name, int pages) {
  if (pages >= static_cast<int>(reinterpret_cast<std::intptr_t>(pages_limit))) {
    truncate_wal_now(db, name);
  }
  return SQLITE_OK;
}

// A WAL file starts with a header; each page in it has a header of its own.
constexpr std::uintmax_t kWalHeaderBytes = 32;
constexpr std::uintmax_t kWalFrameHeaderBytes = 24;
constexpr std::uintmax_t kSmallestPageBytes = 512;

// Runs `step` again while it fails as busy, until the busy timeout has passed
// since the first try. SQLite answers busy at once, without its busy handler,
// where waiting could deadlock: switching a new file to WAL reads the file
// first and then needs it alone, and two connections doing so at the same
// moment would each wait for the other to stop reading. A second try starts
// afresh, once the other has switched the file.
template <typename Step>
DbResult<void> retry_while_busy(Step step) {
  const auto began = Clock::now();
  for (int tries = 0;; ++tries) {
    auto done = step();
    if (done || (done.error().code & 0xFF) != SQLITE_BUSY || !pause_before_next_try(began, tries)) {
      return done;
    }
  }
}

}  // namespace

std::optional<std::chrono::microseconds> busy_pause(std::chrono::microseconds waited, int tries, double jitter) {
  using std::chrono::microseconds;
  constexpr int kShortTries = 3;
  constexpr microseconds kShortest{1000};
  constexpr microseconds kStep{1000};
  constexpr microseconds kLongest{4000};
  const microseconds left = kBusyTimeout - waited;
  if (left <= microseconds::zero()) {
    return std::nullopt;
  }
  const microseconds base =
      tries < kShortTries ? kShortest : std::min(kLongest, kShortest + kStep * (tries - kShortTries + 1));
  const auto pause = base + microseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * jitter));
  return std::min(pause, left);
}

void set_busy_wait(BusyWait wait) { busy_wait.store(wait, std::memory_order_relaxed); }

void init_process() {
  sqlite3_initialize();
  // SQLite reads this before any environment variable when it needs a
  // temporary file; it must be set before any connection exists.
  std::string dir = text::path_text(platform::env::temp_dir());
  sqlite3_temp_directory = sqlite3_mprintf("%s", dir.c_str());
}

bool DbError::passes_by_waiting() const {
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return true;
    case SQLITE_CANTOPEN:
      return os_error == EMFILE || os_error == ENFILE;
    default:
      return false;
  }
}

// ---- Statement --------------------------------------------------------------

Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_finalize(stmt_);
  }
}

DbResult<void> Statement::bind(std::initializer_list<Param> params) {
  int index = 1;
  for (const Param& param : params) {
    int rc = SQLITE_OK;
    if (const auto* number = std::get_if<std::int64_t>(&param)) {
      rc = sqlite3_bind_int64(stmt_, index, *number);
    } else {
      const auto& text = std::get<std::string_view>(param);
      // SQLite binds a null pointer as NULL: an empty view without storage is still ''.
      const char* data = text.data() != nullptr ? text.data() : "";
      rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) {
      return std::unexpected(error_of(db_, rc));
    }
    ++index;
  }
  return {};
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  return std::unexpected(error_of(db_, rc));
}

void Statement::reset() { sqlite3_reset(stmt_); }

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Float;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

std::optional<std::int64_t> Statement::int64_at(int column) const {
  auto value = value_at(column);
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return *number;
  }
  return std::nullopt;
}

std::optional<std::string> Statement::text_at(int column) const {
  auto view = text_view_at(column);
  if (!view) {
    return std::nullopt;
  }
  return std::string(*view);
}

std::optional<std::string_view> Statement::text_view_at(int column) const {
  auto value = value_at(column);
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    return *text;
  }
  return std::nullopt;
}

std::variant<std::int64_t, std::string_view, ColumnType> Statement::value_at(int column) const {
  const ColumnType type = column_type(column);
  if (type == ColumnType::Integer) {
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
  }
  if (type != ColumnType::Text) {
    return type;
  }
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (bytes == nullptr) {
    return std::string_view();
  }
  return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// ---- Database ---------------------------------------------------------------

DbResult<Database> Database::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // Each connection serves one operation on its caller's thread, so SQLite
  // need not lock it around every call (its shared caches keep their locks).
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    DbError error = error_of(db, rc);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  wait_for_locks(db);
  return Database{db};
}

Database::~Database() { close(); }

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    wal_bound_pages_ = std::exchange(other.wal_bound_pages_, 0);
  }
  return *this;
}

void Database::close() {
  if (db_ == nullptr) {
    return;
  }
  // No commit of this connection may come to empty a WAL that has outgrown
  // its bound: after a reader that held it, readers alone would each read it
  // whole until the next write. A look that fails (no memory, say) leaves
  // the WAL to a later connection; the close goes ahead.
  try {
    if (wal_over_bound()) {
      truncate_wal_now(db_, "main");
    }
  } catch (...) {
  }
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

bool Database::wal_over_bound() {
  // An open transaction rolls back at close; there is nothing to copy then.
  if (wal_bound_pages_ <= 0 || sqlite3_get_autocommit(db_) == 0) {
    return false;
  }
  const char* file = sqlite3_db_filename(db_, "main");
  if (file == nullptr || *file == '\0') {
    return false;
  }
  std::error_code ec;
  const std::uintmax_t bytes = std::filesystem::file_size(sqlite3_filename_wal(file), ec);
  const auto bound = static_cast<std::uintmax_t>(wal_bound_pages_);
  if (ec || bytes < kWalHeaderBytes + bound * (kSmallestPageBytes + kWalFrameHeaderBytes)) {
    return false;
  }
  auto page_size = prepare("PRAGMA page_size");
  if (!page_size || !page_size->step().value_or(false)) {
    return false;
  }
  const auto page_bytes = static_cast<std::uintmax_t>(page_size->int64_at(0).value_or(0));
  return page_bytes > 0 && (bytes - kWalHeaderBytes) / (page_bytes + kWalFrameHeaderBytes) >= bound;
}

DbResult<void> Database::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError error{rc, message != nullptr ? message : sqlite3_errstr(rc), os_error_of(db_, rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

DbResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  return Statement{db_, stmt};
}

DbResult<std::int64_t> Database::execute(std::string_view sql, std::initializer_list<Param> params) {
  VREL_TRY_ASSIGN(Statement statement, prepare(sql));
  VREL_TRY(statement.bind(params));
  for (;;) {
    VREL_TRY_ASSIGN(bool row, statement.step());
    if (!row) {
      break;
    }
  }
  return sqlite3_changes64(db_);
}

DbResult<void> Database::set_wal_and_busy_timeout(const WalBound& bound) {
  // Each operation is the only connection to its file, so a checkpoint at
  // close would flush the file and delete the WAL and its index every time,
  // and the next open would create them again. Commits are still flushed
  // to the WAL (synchronous is left as it is), so nothing stored is lost.
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  int persist = 1;
  rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  // The connection already waits for locks (see open): switching the journal
  // mode takes one, and a second process opening the file at the same moment
  // waits instead of failing at once. A busy_timeout pragma would put
  // SQLite's own handler back. journal_mode answers with a row; exec steps it
  // through.
  VREL_TRY(retry_while_busy([this] { return exec("PRAGMA journal_mode = WAL"); }));
  // In place of wal_autocheckpoint, whose hook this replaces (see above).
  sqlite3_wal_hook(db_, checkpoint_when_long,
                   reinterpret_cast<void*>(static_cast<std::intptr_t>(bound.checkpoint_pages)));
  wal_bound_pages_ = bound.checkpoint_pages;
  VREL_TRY(exec(fmt::format("PRAGMA journal_size_limit = {}", bound.size_limit_bytes)));
  return {};
}

DbError Database::last_error() const { return error_of(db_, sqlite3_extended_errcode(db_)); }

}  // namespace common::sqlite
