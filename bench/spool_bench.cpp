// The spool beside its baselines: the raw SQLite C API running the same
// statements on a connection set up the same way, and each spool call on a
// spool with a long history beside the same call on a spool without one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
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
    // The spool's bound of a kept WAL: emptied once a commit leaves 128 pages.
    sqlite3_wal_hook(db, bench::truncate_wal_at, reinterpret_cast<void*>(std::intptr_t{128}));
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

// Each round fills two spools alike (untimed) and drains one with drain_all
// and the other with the raw C API, in turn first.
void BM_Drain10000Rounds(benchmark::State& state) {
  TempDir spool_root;
  TempDir raw_root;
  fill(spool_root.path, 0);
  open_once(spool_root.path);
  raw_open_once(raw_root.path);
  bench::Rounds rounds("Drain 10000");
  bool spool_first = true;
  for (auto _ : state) {
    fill(spool_root.path, kDrainRows);
    fill(raw_root.path, kDrainRows);
    auto drain = [&] {
      rounds.time("drain_all", [&] {
        auto texts = spool::drain_all(kPerch, spool_root.path);
        if (!texts || texts->size() != kDrainRows) state.SkipWithError("drain_all");
      });
    };
    auto raw = [&] {
      rounds.time("raw C API", [&] {
        if (raw_drain(raw_root.path) != kDrainRows) state.SkipWithError("raw drain");
      });
    };
    if (spool_first) {
      drain();
      raw();
    } else {
      raw();
      drain();
    }
    spool_first = !spool_first;
  }
}

// ---- Readers after writes and after a long reader ---------------------------

constexpr int kStores = 100;

std::int64_t wal_bytes(const fs::path& root) {
  std::error_code ec;
  auto size = fs::file_size(root / kPerch / "spool.db-wal", ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

// A scratch root whose spool exists; reset leaves nothing pending in it and
// its WAL empty.
struct ScratchSpool {
  TempDir dir;
  fs::path root = dir.path;
  fs::path file = root / kPerch / "spool.db";
  ScratchSpool() { open_once(root); }
  void reset() const {
    (void)spool::drain_all(kPerch, root);
    bench::checkpoint(file);
  }
};

// Each round starts from nothing pending and an empty WAL (untimed), stores
// 100 messages with spool_message, then times pending_count and peek_all,
// then the same two once the file is checkpointed.
void BM_ReadersAfterWritesRounds(benchmark::State& state) {
  const ScratchSpool scratch;
  const fs::path& root = scratch.root;
  bench::Rounds rounds("Readers");
  std::int64_t wal_after_stores = 0;
  for (auto _ : state) {
    scratch.reset();
    for (int i = 0; i < kStores; ++i) {
      if (!spool::spool_message(kPerch, "alice", kBody, root)) state.SkipWithError("spool_message");
    }
    wal_after_stores = wal_bytes(root);
    for (const char* when : {"after 100 stores", "checkpointed"}) {
      rounds.time(fmt::format("pending_count {}", when), [&] {
        auto count = spool::pending_count(kPerch, root);
        if (!count || *count != kStores) state.SkipWithError("pending_count");
      });
      rounds.time(fmt::format("peek_all {}", when), [&] {
        auto rows = spool::peek_all(kPerch, root);
        if (!rows || rows->size() != kStores) state.SkipWithError("peek_all");
      });
      bench::checkpoint(scratch.file);
    }
  }
  state.counters["wal_kib_after_stores"] = static_cast<double>(wal_after_stores) / 1024;
}

constexpr int kStoresUnderReader = 2000;

// Stores `count` messages while another connection holds a read
// transaction open, so that no checkpoint can empty the WAL; the reader
// then goes. The stores use one raw connection without flushes, which
// leaves the WAL as that many spool_message calls would.
void store_under_long_reader(const fs::path& root, int count) {
  sqlite3* reader = raw_open(root, Close::KeepWal);
  raw_exec(reader, "BEGIN");
  raw_exec(reader, "SELECT COUNT(*) FROM messages");
  sqlite3* writer = raw_open(root, Close::KeepWal);
  raw_exec(writer, "PRAGMA synchronous = OFF");
  for (int i = 0; i < count; ++i) {
    raw_insert(writer, kBody);
  }
  sqlite3_close(writer);
  raw_exec(reader, "COMMIT");
  sqlite3_close(reader);
}

// Each round: 2000 stores under a long reader (untimed), then the first and
// the second pending_count after it has gone, and the same call once the
// file is checkpointed.
void BM_AfterLongReaderRounds(benchmark::State& state) {
  const ScratchSpool scratch;
  const fs::path& root = scratch.root;
  bench::Rounds rounds("Long reader");
  std::int64_t wal_before = 0;
  std::int64_t wal_after_first = 0;
  for (auto _ : state) {
    scratch.reset();
    store_under_long_reader(root, kStoresUnderReader);
    wal_before = wal_bytes(root);
    auto count = [&] {
      auto pending = spool::pending_count(kPerch, root);
      if (!pending || *pending != kStoresUnderReader) state.SkipWithError("pending_count");
    };
    rounds.time("first pending_count", count);
    wal_after_first = wal_bytes(root);
    rounds.time("second pending_count", count);
    bench::checkpoint(scratch.file);
    rounds.time("pending_count, checkpointed", [&] { (void)spool::pending_count(kPerch, root); });
  }
  state.counters["wal_kib_before"] = static_cast<double>(wal_before) / 1024;
  state.counters["wal_kib_after_first_call"] = static_cast<double>(wal_after_first) / 1024;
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
BENCHMARK(BM_Drain10000Rounds)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadersAfterWritesRounds)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AfterLongReaderRounds)->Iterations(8)->Unit(benchmark::kMillisecond);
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
const Compare kDrainAll("Drain 10000/drain_all", "Drain 10000/raw C API");
const Compare kCountAfterStores("Readers/pending_count after 100 stores", "Readers/pending_count checkpointed");
const Compare kPeekAfterStores("Readers/peek_all after 100 stores", "Readers/peek_all checkpointed");
const Compare kFirstAfterReader("Long reader/first pending_count", "Long reader/pending_count, checkpointed");
const Compare kSecondAfterReader("Long reader/second pending_count", "Long reader/pending_count, checkpointed");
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
