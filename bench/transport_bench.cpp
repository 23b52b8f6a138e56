// The transport beside its baselines: the spool against the raw SQLite C API
// running the same statements, delivery and the frame reader against a plain
// loopback connect, write and read.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/deliver.hpp"
#include "common/listener.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "platform/socket.hpp"

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using namespace std::chrono_literals;
using platform::socket::TcpListener;
using platform::socket::TcpStream;

constexpr std::string_view kPerch = "bench-perch";
constexpr int kRows = 1000;

// A fresh directory under the temporary directory, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (platform::env::temp_dir() / "vrel-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// ZYK_HOME at a scratch root for the whole run (the spool's marker and the
// registry live there).
const fs::path& state_root() {
  static TempDir dir;
  static bool set = [] {
    platform::env::set("ZYK_HOME", dir.path.native());
    return true;
  }();
  (void)set;
  return dir.path;
}

// ---- Raw SQLite -------------------------------------------------------------

void raw_exec(sqlite3* db, const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

sqlite3* raw_open(const fs::path& root) {
  fs::create_directories(root / kPerch);
  sqlite3* db = nullptr;
  sqlite3_open_v2((root / kPerch / "spool.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                  nullptr);
  raw_exec(db, "PRAGMA busy_timeout = 5000");
  raw_exec(db, "PRAGMA journal_mode = WAL");
  raw_exec(db, std::string(spool::kCreateTable).c_str());
  raw_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  raw_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  return db;
}

void raw_insert(sqlite3* db, const char* body) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES "
                     "(?1, ?2, ?3, ?4, 0)",
                     -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, "alice", -1, SQLITE_STATIC);
  sqlite3_bind_text(stmt, 2, body, -1, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(::time(nullptr)));
  sqlite3_bind_int64(stmt, 4, 0);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
}

void fill(const fs::path& root, int rows) {
  sqlite3* db = raw_open(root);
  raw_exec(db, "BEGIN");
  for (int i = 0; i < rows; ++i) {
    raw_insert(db, "a message body of a typical length, some sixty bytes long");
  }
  raw_exec(db, "COMMIT");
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
  sqlite3* db = raw_open(root);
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
  sqlite3* db = raw_open(root);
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

// ---- Spool ------------------------------------------------------------------

void BM_SpoolMessage(benchmark::State& state) {
  const fs::path root = common::vrelery::vrelery_dir();
  (void)state_root();
  for (auto _ : state) {
    auto stored = spool::spool_message(kPerch, "alice", "hello from the benchmark", root);
    benchmark::DoNotOptimize(stored);
  }
}

void BM_SpoolMessage_RawSqlite(benchmark::State& state) {
  TempDir root;
  for (auto _ : state) {
    sqlite3* db = raw_open(root.path);
    raw_insert(db, "hello from the benchmark");
    sqlite3_close(db);
  }
}

void BM_DrainAll1000(benchmark::State& state) {
  TempDir root;
  for (auto _ : state) {
    state.PauseTiming();
    fill(root.path, kRows);
    state.ResumeTiming();
    auto texts = spool::drain_all(kPerch, root.path);
    if (!texts || texts->size() != kRows) state.SkipWithError("drain_all");
  }
}

void BM_DrainAll1000_RawSqlite(benchmark::State& state) {
  TempDir root;
  for (auto _ : state) {
    state.PauseTiming();
    fill(root.path, kRows);
    state.ResumeTiming();
    if (raw_drain(root.path) != kRows) state.SkipWithError("raw drain");
  }
}

void BM_PeekAll1000(benchmark::State& state) {
  TempDir root;
  fill(root.path, kRows);
  for (auto _ : state) {
    auto rows = spool::peek_all(kPerch, root.path);
    if (!rows || rows->size() != kRows) state.SkipWithError("peek_all");
  }
}

void BM_PeekAll1000_RawSqlite(benchmark::State& state) {
  TempDir root;
  fill(root.path, kRows);
  for (auto _ : state) {
    if (raw_peek(root.path) != kRows) state.SkipWithError("raw peek");
  }
}

// ---- Delivery and the frame reader -----------------------------------------

void BM_DeliverToListeningPerch(benchmark::State& state) {
  (void)state_root();
  auto listener = common::listener::PerchListener::bind("bench-target", 500ms);
  if (!listener) {
    state.SkipWithError("bind");
    return;
  }
  for (auto _ : state) {
    common::deliver::deliver("bench-target", "alice", "hello over loopback");
    auto got = listener->blocking_until(std::chrono::steady_clock::now() + 2s);
    if (!got) state.SkipWithError("nothing received");
  }
}

void BM_Deliver_PlainLoopback(benchmark::State& state) {
  auto listener = TcpListener::bind_loopback();
  auto address = *listener->local_address();
  const std::string frame = std::string("\0\0\0\x1a", 4) + "__REPLY_TO__:alice\nhello\n";
  for (auto _ : state) {
    auto client = TcpStream::connect(address, 2s);
    (void)client->write_all(frame);
    platform::socket::poll_readable(listener->fd(), 2000);
    auto server = listener->accept();
    std::string got(frame.size(), '\0');
    if (!server || !server->read_exact(got.data(), got.size())) state.SkipWithError("read");
  }
}

// A writer thread keeps one connection full of 1 MiB frames; each iteration
// reads one.
template <typename Read>
void read_frames(benchmark::State& state, Read read) {
  auto listener = TcpListener::bind_loopback();
  auto client = TcpStream::connect(*listener->local_address(), 2s);
  platform::socket::poll_readable(listener->fd(), 2000);
  auto server = listener->accept();
  std::atomic<bool> stop{false};
  const std::string body(1024 * 1024 - 1, 'm');
  std::thread writer([&] {
    while (!stop.load() && common::protocol::send_message(*client, "", body)) {
    }
  });
  for (auto _ : state) {
    if (!read(*server)) state.SkipWithError("read");
  }
  stop = true;
  client->shutdown_write();
  server = std::unexpected(platform::IoError::other("closed"));  // unblocks the writer
  writer.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 1024);
}

void BM_ReadMessage1MiB(benchmark::State& state) {
  read_frames(state, [](TcpStream& stream) { return common::protocol::read_message(stream).has_value(); });
}

void BM_ReadMessage1MiB_PlainRead(benchmark::State& state) {
  std::string buffer(4 + 1024 * 1024, '\0');
  read_frames(state, [&](TcpStream& stream) {
    return stream.read_exact(buffer.data(), buffer.size()).has_value();
  });
}

BENCHMARK(BM_SpoolMessage);
BENCHMARK(BM_SpoolMessage_RawSqlite);
BENCHMARK(BM_DrainAll1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrainAll1000_RawSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeekAll1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeekAll1000_RawSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliverToListeningPerch);
BENCHMARK(BM_Deliver_PlainLoopback);
BENCHMARK(BM_ReadMessage1MiB);
BENCHMARK(BM_ReadMessage1MiB_PlainRead);

}  // namespace
