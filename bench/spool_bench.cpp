// The spool beside its baselines: the raw SQLite C API running the same
// statements on a connection set up the same way, and each spool call on a
// spool with a long history beside the same call on a spool without one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/spool.hpp"
#include "common/vrelery.hpp"

namespace spool_bench {

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using bench::Compare;
using bench::TempDir;

constexpr std::string_view kPerch = "bench-perch";
constexpr const char* kBody = "a message body of a typical length, some sixty bytes long";

// ---- Raw SQLite -------------------------------------------------------------

void raw_exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The spool's bound of a kept WAL: emptied once a commit leaves 128 pages.
int truncate_when_long(void*, sqlite3* db, const char* name, int pages) {
  if (pages >= 128) {
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, 5000);
  }
  return SQLITE_OK;
}

// How a raw connection ends: the library's default (a checkpoint at close
// that removes the WAL files) or the WAL kept, bounded as the spool bounds it.
enum class Close { Checkpoint, KeepWal };
// Whether the open creates the spool's two partial indexes. The fixtures
// create none, so that a spool without them is measured as it is.
enum class Indexes { No, Yes };

// The spool's own open: pragmas, table, column additions and the indexes.
sqlite3* raw_open(const fs::path& root, Close close, Indexes indexes = Indexes::Yes) {
  fs::create_directories(root / kPerch);
  sqlite3* db = nullptr;
  sqlite3_open_v2((root / kPerch / "spool.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                  nullptr);
  if (close == Close::KeepWal) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  }
  raw_exec(db, "PRAGMA busy_timeout = 5000");
  raw_exec(db, "PRAGMA journal_mode = WAL");
  if (close == Close::KeepWal) {
    sqlite3_wal_hook(db, truncate_when_long, nullptr);
    raw_exec(db, "PRAGMA journal_size_limit = 1048576");
  }
  raw_exec(db, std::string(spool::kCreateTable).c_str());
  raw_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  raw_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  if (indexes == Indexes::Yes) {
    raw_exec(db, "CREATE INDEX IF NOT EXISTS messages_pending ON messages (id) WHERE delivered = 0");
    raw_exec(db,
             "CREATE INDEX IF NOT EXISTS messages_expiry ON messages (created_at + ttl_seconds) "
             "WHERE ttl_seconds > 0");
  }
  return db;
}

void raw_insert(sqlite3* db, const char* body, int delivered = 0) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered) "
                     "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, "alice", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, body, -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(::time(nullptr)));
  sqlite3_bind_int64(stmt, 4, 0);
  sqlite3_bind_int64(stmt, 5, delivered);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
}

// Adds `pending` pending rows after `history` delivered ones, in one
// transaction; the WAL is emptied afterwards, so that the call measured next
// starts from a short WAL as a bounded one would be.
void fill(const fs::path& root, int pending, int history = 0) {
  sqlite3* db = raw_open(root, Close::KeepWal, Indexes::No);
  raw_exec(db, "BEGIN");
  for (int i = 0; i < history; ++i) {
    raw_insert(db, kBody, 1);
  }
  for (int i = 0; i < pending; ++i) {
    raw_insert(db, kBody);
  }
  raw_exec(db, "COMMIT");
  raw_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

// Removes the expired rows, as every drain and peek does first.
void raw_purge(sqlite3* db) {
  sqlite3_stmt* purge = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1",
                     -1, &purge, nullptr);
  sqlite3_bind_int64(purge, 1, static_cast<sqlite3_int64>(::time(nullptr)));
  sqlite3_step(purge);
  sqlite3_finalize(purge);
}

// Purge, select and mark in one transaction, as a drain does.
std::size_t raw_drain(const fs::path& root) {
  sqlite3* db = raw_open(root, Close::KeepWal);
  raw_exec(db, "BEGIN IMMEDIATE");
  raw_purge(db);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC",
                     -1, &select, nullptr);
  std::vector<sqlite3_int64> ids;
  std::vector<std::string> texts;
  while (sqlite3_step(select) == SQLITE_ROW) {
    ids.push_back(sqlite3_column_int64(select, 0));
    texts.push_back(std::string("__REPLY_TO__:") +
                    reinterpret_cast<const char*>(sqlite3_column_text(select, 1)) + "\n" +
                    reinterpret_cast<const char*>(sqlite3_column_text(select, 2)));
  }
  sqlite3_finalize(select);
  sqlite3_stmt* mark = nullptr;
  sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &mark, nullptr);
  for (auto id : ids) {
    sqlite3_reset(mark);
    sqlite3_bind_int64(mark, 1, id);
    sqlite3_step(mark);
  }
  sqlite3_finalize(mark);
  raw_exec(db, "COMMIT");
  sqlite3_close(db);
  return texts.size();
}

std::size_t raw_peek(const fs::path& root) {
  sqlite3* db = raw_open(root, Close::KeepWal);
  raw_purge(db);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
                     -1, &select, nullptr);
  std::vector<spool::PeekRow> rows;
  while (sqlite3_step(select) == SQLITE_ROW) {
    rows.push_back({sqlite3_column_int64(select, 0),
                    reinterpret_cast<const char*>(sqlite3_column_text(select, 1)),
                    reinterpret_cast<const char*>(sqlite3_column_text(select, 2)),
                    sqlite3_column_int64(select, 3)});
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return rows.size();
}

// ---- Storing one message ----------------------------------------------------

// Into the state tree's own vrelery directory (a scratch root for the run).
void BM_SpoolMessage(benchmark::State& state) {
  const fs::path root = common::vrelery::vrelery_dir();
  for (auto _ : state) {
    auto stored = spool::spool_message(kPerch, "alice", "hello from the benchmark", root);
    if (!stored) state.SkipWithError("spool_message");
  }
}

template <Close close>
void BM_SpoolMessage_Raw(benchmark::State& state) {
  TempDir root;
  for (auto _ : state) {
    sqlite3* db = raw_open(root.path, close, close == Close::KeepWal ? Indexes::Yes : Indexes::No);
    raw_insert(db, "hello from the benchmark");
    sqlite3_close(db);
  }
}

// ---- Drains and the peek ----------------------------------------------------

constexpr int kDrainRows = 10000;

// An untimed first open, which creates whatever the open creates.
void open_once(const fs::path& root) { (void)spool::open_spool(kPerch, root); }
void raw_open_once(const fs::path& root) { sqlite3_close(raw_open(root, Close::KeepWal)); }

void BM_DrainAll10000(benchmark::State& state) {
  TempDir root;
  fill(root.path, 0);
  open_once(root.path);
  for (auto _ : state) {
    state.PauseTiming();
    fill(root.path, kDrainRows);
    state.ResumeTiming();
    auto texts = spool::drain_all(kPerch, root.path);
    if (!texts || texts->size() != kDrainRows) state.SkipWithError("drain_all");
  }
}

void BM_DrainAll10000_RawSqlite(benchmark::State& state) {
  TempDir root;
  raw_open_once(root.path);
  for (auto _ : state) {
    state.PauseTiming();
    fill(root.path, kDrainRows);
    state.ResumeTiming();
    if (raw_drain(root.path) != kDrainRows) state.SkipWithError("raw drain");
  }
}

constexpr int kPeekRows = 1000;

void BM_PeekAll1000(benchmark::State& state) {
  TempDir root;
  fill(root.path, kPeekRows);
  open_once(root.path);
  for (auto _ : state) {
    auto rows = spool::peek_all(kPerch, root.path);
    if (!rows || rows->size() != kPeekRows) state.SkipWithError("peek_all");
  }
}

void BM_PeekAll1000_RawSqlite(benchmark::State& state) {
  TempDir root;
  fill(root.path, kPeekRows);
  raw_open_once(root.path);
  for (auto _ : state) {
    if (raw_peek(root.path) != kPeekRows) state.SkipWithError("raw peek");
  }
}

// ---- Calls on a spool with a history ----------------------------------------
// 10 pending rows after range(0) delivered ones; /0 is the baseline.

constexpr int kPending = 10;

fs::path spool_with_history(const TempDir& root, benchmark::State& state) {
  fill(root.path, kPending, static_cast<int>(state.range(0)));
  open_once(root.path);
  return root.path;
}

void BM_History_PendingCount(benchmark::State& state) {
  TempDir dir;
  const fs::path root = spool_with_history(dir, state);
  for (auto _ : state) {
    auto count = spool::pending_count(kPerch, root);
    if (!count || *count != kPending) state.SkipWithError("pending_count");
  }
}

void BM_History_PendingCountNonDeferred(benchmark::State& state) {
  TempDir dir;
  const fs::path root = spool_with_history(dir, state);
  for (auto _ : state) {
    auto count = spool::pending_count_non_deferred(kPerch, root);
    if (!count || *count != kPending) state.SkipWithError("pending_count_non_deferred");
  }
}

void BM_History_PeekAll(benchmark::State& state) {
  TempDir dir;
  const fs::path root = spool_with_history(dir, state);
  for (auto _ : state) {
    auto rows = spool::peek_all(kPerch, root);
    if (!rows || rows->size() != kPending) state.SkipWithError("peek_all");
  }
}

// Each iteration stores 10 new pending rows (untimed) and drains them.
template <typename Drain>
void drain_history(benchmark::State& state, Drain drain) {
  TempDir dir;
  const fs::path root = spool_with_history(dir, state);
  for (auto _ : state) {
    if (!drain(root)) state.SkipWithError("drain");
    state.PauseTiming();
    fill(root, kPending);
    state.ResumeTiming();
  }
}

void BM_History_DrainAll10(benchmark::State& state) {
  drain_history(state, [](const fs::path& root) {
    auto texts = spool::drain_all(kPerch, root);
    return texts && texts->size() == kPending;
  });
}

void BM_History_DrainNonDeferred10(benchmark::State& state) {
  drain_history(state, [](const fs::path& root) {
    auto texts = spool::drain_non_deferred(kPerch, root);
    return texts && texts->size() == kPending;
  });
}

void BM_History_DrainOne(benchmark::State& state) {
  drain_history(state, [](const fs::path& root) {
    for (int i = 0; i < kPending; ++i) {
      auto text = spool::drain_one(kPerch, root);
      if (!text || !*text) return false;
    }
    return true;
  });
}

constexpr std::int64_t kHistory = 100000;

BENCHMARK(BM_SpoolMessage);
// A fixed count, for counting flushes: strace -f -c -e trace=fdatasync,fsync
// vrel-bench --benchmark_filter=BM_SpoolMessage/iterations:100
BENCHMARK(BM_SpoolMessage)->Iterations(100);
BENCHMARK(BM_SpoolMessage_Raw<Close::KeepWal>)->Name("BM_SpoolMessage_RawKeptWal");
BENCHMARK(BM_SpoolMessage_Raw<Close::Checkpoint>)->Name("BM_SpoolMessage_RawCheckpointAtClose");
BENCHMARK(BM_DrainAll10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainAll10000_RawSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeekAll1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeekAll1000_RawSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History_PendingCount)->Arg(0)->Arg(kHistory);
BENCHMARK(BM_History_PendingCountNonDeferred)->Arg(0)->Arg(kHistory);
BENCHMARK(BM_History_PeekAll)->Arg(0)->Arg(kHistory);
BENCHMARK(BM_History_DrainAll10)->Arg(0)->Arg(kHistory);
BENCHMARK(BM_History_DrainNonDeferred10)->Arg(0)->Arg(kHistory);
BENCHMARK(BM_History_DrainOne)->Arg(0)->Arg(kHistory);

// Today's design stores each message with a checkpoint at close; the
// bounded kept WAL is the floor.
const Compare kSpoolMessage("BM_SpoolMessage", "BM_SpoolMessage_RawKeptWal");
const Compare kSpoolMessageBefore("BM_SpoolMessage", "BM_SpoolMessage_RawCheckpointAtClose");
const Compare kDrainAll("BM_DrainAll10000", "BM_DrainAll10000_RawSqlite");
const Compare kPeekAll("BM_PeekAll1000", "BM_PeekAll1000_RawSqlite");
const Compare kPendingCount("BM_History_PendingCount/100000", "BM_History_PendingCount/0");
const Compare kPendingCountNonDeferred("BM_History_PendingCountNonDeferred/100000",
                                       "BM_History_PendingCountNonDeferred/0");
const Compare kPeekHistory("BM_History_PeekAll/100000", "BM_History_PeekAll/0");
const Compare kDrainHistory("BM_History_DrainAll10/100000", "BM_History_DrainAll10/0");
const Compare kDrainNonDeferredHistory("BM_History_DrainNonDeferred10/100000",
                                       "BM_History_DrainNonDeferred10/0");
const Compare kDrainOneHistory("BM_History_DrainOne/100000", "BM_History_DrainOne/0");

}  // namespace

}  // namespace spool_bench
