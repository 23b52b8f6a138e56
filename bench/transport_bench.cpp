// Delivery and the frame reader beside their baselines: a minimal registry
// lookup through the raw SQLite C API plus a plain loopback connect, write
// and read, for a small frame and for one of 1 MiB; and the release of a
// deep backlog beside single spool writes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "bench_support.hpp"
#include "common/deliver.hpp"
#include "common/gate.hpp"
#include "common/listener.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/vrelery.hpp"
#include "platform/socket.hpp"

namespace transport_bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench::Compare;
using platform::socket::TcpListener;
using platform::socket::TcpStream;

// ---- Baselines --------------------------------------------------------------

// The floor of a lookup with its own connection: open, one select, close,
// the WAL files kept and no checkpoint at close.
std::string raw_lookup(const fs::path& dir, const char* id) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / ".registry").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &select, nullptr);
  sqlite3_bind_text(select, 1, id, -1, SQLITE_STATIC);
  std::string address;
  if (sqlite3_step(select) == SQLITE_ROW) {
    address = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return address;
}

// The bytes of one frame as send_message writes them.
std::string frame_of(std::string_view from, std::string_view body) {
  const std::string payload = common::protocol::format_payload(from, body);
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                    static_cast<char>(length >> 8), static_cast<char>(length)};
  return frame + payload;
}

// One frame over a fresh loopback connection, accepted and read whole.
bool raw_frame(const TcpListener& listener, const platform::socket::SocketAddress& address,
               const std::string& frame) {
  auto client = TcpStream::connect(address, 2s);
  if (!client || !client->write_all(frame)) return false;
  platform::socket::poll_readable(listener.fd(), 2000);
  auto server = listener.accept();
  std::string got(frame.size(), '\0');
  return server && server->read_exact(got.data(), got.size());
}

// A registration as the registry stored one before its writers emptied the
// WAL: the WAL kept at close, truncated only once a commit leaves 8 pages.
void raw_register(const fs::path& dir) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / ".registry").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_exec(db, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_wal_hook(db, bench::truncate_wal_at, reinterpret_cast<void*>(std::intptr_t{8}));
  sqlite3_exec(db, "PRAGMA journal_size_limit = 65536", nullptr, nullptr, nullptr);
  sqlite3_exec(db, std::string(common::registry::kCreateTable).c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db,
               "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES "
               "('bench-writer', '127.0.0.1:9', 1, '2026-01-01 00:00:00 PST')",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// ---- The registry's writer and its next reader ------------------------------

// Each round: a registration, the lookup right after it, the same lookup
// once the registry is checkpointed, and a registration by the raw C API
// that keeps its pages in the WAL.
void BM_RegistryWriterRounds(benchmark::State& state) {
  bench::TempDir dir;
  bench::TempDir raw_dir;
  const auto address = *platform::socket::SocketAddress::parse("127.0.0.1:9");
  (void)common::registry::register_agent("bench-writer", address, dir.path);
  raw_register(raw_dir.path);
  bench::Rounds rounds("Registry");
  for (auto _ : state) {
    bool ok = true;
    rounds.time("register_agent", [&] { ok = common::registry::register_agent("bench-writer", address, dir.path).has_value(); });
    rounds.time("lookup after a registration",
                [&] { ok = common::registry::lookup_address("bench-writer", dir.path).has_value() && ok; });
    bench::checkpoint(dir.path / ".registry");
    rounds.time("lookup on a checkpointed file",
                [&] { ok = common::registry::lookup_address("bench-writer", dir.path).has_value() && ok; });
    rounds.time("raw register, WAL kept", [&] { raw_register(raw_dir.path); });
    if (!ok) state.SkipWithError("registry");
  }
}

// For counting a registration's flushes:
// strace -f -c -e trace=fdatasync,fsync vrel-bench --benchmark_filter=BM_RegisterAgent
void BM_RegisterAgent(benchmark::State& state) {
  bench::TempDir dir;
  const auto address = *platform::socket::SocketAddress::parse("127.0.0.1:9");
  for (auto _ : state) {
    if (!common::registry::register_agent("bench-writer", address, dir.path)) state.SkipWithError("register");
  }
}

// ---- Delivery ---------------------------------------------------------------

constexpr const char* kTarget = "bench-target";
constexpr const char* kRawTarget = "bench-raw-target";
constexpr const char* kBody = "hello over loopback";

// Each round times, in turn: a delivery to a listening perch up to its
// listener's receipt; its parts alone (the state directory, the registry
// lookup, and the TCP path: connect, no delay, the frame, the receipt); the
// raw floor of a lookup and a frame; and plain loopback (connect, write,
// accept, read).
void BM_DeliverRounds(benchmark::State& state) {
  auto listener = common::listener::PerchListener::bind(kTarget, 500ms);
  auto raw_listener = TcpListener::bind_loopback();
  if (!listener || !raw_listener) {
    state.SkipWithError("bind");
    return;
  }
  const fs::path dir = common::vrelery::vrelery_dir();
  const auto raw_address = *raw_listener->local_address();
  // The raw floor's listener is registered as a perch's is, so that its
  // lookup finds a row.
  (void)common::registry::register_agent(kRawTarget, raw_address, dir);
  const std::string frame = frame_of("alice", kBody);
  auto received = [&] { return listener->blocking_until(std::chrono::steady_clock::now() + 2s).has_value(); };
  bench::Rounds rounds("Deliver");
  for (auto _ : state) {
    bool ok = true;
    rounds.time("deliver", [&] {
      common::deliver::deliver(kTarget, "alice", kBody);
      ok = received() && ok;
    });
    bench::Sample parts = rounds.time("vrelery_dir", [&] { benchmark::DoNotOptimize(common::vrelery::vrelery_dir()); });
    std::optional<std::string> address_text;
    parts = parts + rounds.time("lookup_address", [&] { address_text = common::registry::lookup_address(kTarget, dir); });
    auto address = platform::socket::SocketAddress::parse(address_text.value_or(""));
    if (!address) {
      state.SkipWithError("lookup");
      break;
    }
    // Not a part of the sum: the gate is what a delivery adds to the path.
    rounds.time("gate look and check", [&] {
      const auto gate = common::gate::SenderGate::look(dir / kTarget, *address_text);
      benchmark::DoNotOptimize(gate.still_open());
    });
    parts = parts + rounds.time("tcp path", [&] {
      auto stream = TcpStream::connect(*address, common::deliver::kConnectTimeout);
      ok = stream && stream->set_nodelay(true) && ok;
      if (stream) {
        stream->set_write_deadline(std::chrono::steady_clock::now() + common::deliver::kSendTimeout);
        ok = common::protocol::send_message(*stream, "alice", kBody).has_value() && ok;
      }
      ok = received() && ok;
    });
    rounds.add("sum of parts", parts);
    rounds.time("raw lookup and frame", [&] {
      auto parsed = platform::socket::SocketAddress::parse(raw_lookup(dir, kRawTarget));
      ok = parsed && raw_frame(*raw_listener, *parsed, frame) && ok;
    });
    rounds.time("raw loopback", [&] { ok = raw_frame(*raw_listener, raw_address, frame) && ok; });
    if (!ok) state.SkipWithError("a frame was not received");
  }
}

// Each round times a delivery of a 1 MiB body to a listening perch up to its
// listener's receipt, beside plain loopback (connect, write, accept, read)
// of the same frame: the frame is written whole before the listener accepts.
void BM_Deliver1MiBRounds(benchmark::State& state) {
  constexpr const char* kLongTarget = "bench-target-1m";
  auto listener = common::listener::PerchListener::bind(kLongTarget, 500ms);
  auto raw_listener = TcpListener::bind_loopback();
  if (!listener || !raw_listener) {
    state.SkipWithError("bind");
    return;
  }
  const auto raw_address = *raw_listener->local_address();
  const std::string body(std::size_t{1} << 20, 'm');
  const std::string frame = frame_of("alice", body);
  bench::Rounds rounds("Deliver1MiB");
  for (auto _ : state) {
    bool ok = true;
    rounds.time("deliver", [&] {
      common::deliver::deliver(kLongTarget, "alice", body);
      ok = listener->blocking_until(std::chrono::steady_clock::now() + 2s).has_value();
    });
    rounds.time("raw loopback", [&] { ok = raw_frame(*raw_listener, raw_address, frame) && ok; });
    if (!ok) state.SkipWithError("a frame was not received");
  }
}

void BM_LookupAddress(benchmark::State& state) {
  const fs::path dir = common::vrelery::vrelery_dir();
  (void)common::registry::register_agent("bench-lookup", *platform::socket::SocketAddress::parse("127.0.0.1:9"),
                                         dir);
  for (auto _ : state) {
    if (!common::registry::lookup_address("bench-lookup", dir)) state.SkipWithError("lookup");
  }
}

void BM_LookupAddress_RawMinimal(benchmark::State& state) {
  const fs::path dir = common::vrelery::vrelery_dir();
  (void)common::registry::register_agent("bench-lookup", *platform::socket::SocketAddress::parse("127.0.0.1:9"),
                                         dir);
  for (auto _ : state) {
    if (raw_lookup(dir, "bench-lookup").empty()) state.SkipWithError("raw lookup");
  }
}

// ---- The frame reader -------------------------------------------------------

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

// ---- The release of a deep backlog -----------------------------------------

constexpr int kQueued = 4000;

// Each round queues 4000 frames at a listener of a perch whose spool exists
// and no one else writes (untimed), then times the release that spools them
// beside 4000 spool_message calls to another such perch.
void BM_ReleaseRounds(benchmark::State& state) {
  std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
  long backlog = 0;
  somaxconn >> backlog;
  if (std::min<long>(backlog, SOMAXCONN) <= kQueued) {
    state.SkipWithError("the kernel would not queue 4000 connections");
    return;
  }
  const fs::path dir = common::vrelery::vrelery_dir();
  const std::string queued = "bench-release";
  const std::string single = "bench-single";
  for (const auto& id : {queued, single}) (void)common::spool::pending_count(id, dir);
  bench::Rounds rounds("Release 4000");
  for (auto _ : state) {
    const auto before = common::spool::pending_count(queued, dir).value_or(-1);
    {
      auto listener = common::listener::PerchListener::bind(queued, 500ms);
      if (!listener) {
        state.SkipWithError("bind");
        break;
      }
      bool sent = true;
      for (int i = 0; i < kQueued && sent; ++i) {
        auto stream = TcpStream::connect(listener->local_address(), 2s);
        sent = stream && common::protocol::send_message(*stream, "alice", kBody);
      }
      if (!sent) {
        state.SkipWithError("a frame was not sent");
        break;
      }
      rounds.time("release", [&] { listener = std::unexpected(std::string("released")); });
    }
    if (common::spool::pending_count(queued, dir).value_or(-1) != before + kQueued) {
      state.SkipWithError("the release did not spool every frame");
      break;
    }
    rounds.time("spool_message x4000", [&] {
      for (int i = 0; i < kQueued; ++i) (void)common::spool::spool_message(single, "alice", kBody, dir);
    });
  }
}

BENCHMARK(BM_DeliverRounds)->Iterations(400);
BENCHMARK(BM_Deliver1MiBRounds)->Iterations(100);
BENCHMARK(BM_ReleaseRounds)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegistryWriterRounds)->Iterations(200);
BENCHMARK(BM_RegisterAgent)->Iterations(100);
BENCHMARK(BM_LookupAddress);
BENCHMARK(BM_LookupAddress_RawMinimal);
BENCHMARK(BM_ReadMessage1MiB);
BENCHMARK(BM_ReadMessage1MiB_PlainRead);

const Compare kDeliverParts("Deliver/deliver", "Deliver/sum of parts");
const Compare kDeliverRaw("Deliver/deliver", "Deliver/raw lookup and frame");
const Compare kDeliverLoopback("Deliver/deliver", "Deliver/raw loopback");
const Compare kDeliver1MiB("Deliver1MiB/deliver", "Deliver1MiB/raw loopback");
// The gate's share of a delivery: under 0.045, a delivery costs under 1.05x
// what it did without one.
const Compare kDeliverGate("Deliver/gate look and check", "Deliver/deliver");
const Compare kDeliverLookup("Deliver/lookup_address", "Deliver/raw loopback");
const Compare kRegistryReader("Registry/lookup after a registration", "Registry/lookup on a checkpointed file");
const Compare kRegistryWriter("Registry/register_agent", "Registry/raw register, WAL kept");
const Compare kLookup("BM_LookupAddress", "BM_LookupAddress_RawMinimal");
const Compare kReadMessage("BM_ReadMessage1MiB", "BM_ReadMessage1MiB_PlainRead");
// The release is to take under a tenth of the single calls' time.
const Compare kRelease("Release 4000/release", "Release 4000/spool_message x4000");

}  // namespace

}  // namespace transport_bench
