// Delivery and the frame reader beside their baselines: a minimal registry
// lookup through the raw SQLite C API plus a plain loopback connect, write
// and read.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "common/deliver.hpp"
#include "common/listener.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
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

// ---- Delivery ---------------------------------------------------------------

constexpr const char* kTarget = "bench-target";

void BM_DeliverToListeningPerch(benchmark::State& state) {
  auto listener = common::listener::PerchListener::bind(kTarget, 500ms);
  if (!listener) {
    state.SkipWithError("bind");
    return;
  }
  for (auto _ : state) {
    common::deliver::deliver(kTarget, "alice", "hello over loopback");
    auto got = listener->blocking_until(std::chrono::steady_clock::now() + 2s);
    if (!got) state.SkipWithError("nothing received");
  }
}

void BM_DeliverToListeningPerch_RawLookupAndFrame(benchmark::State& state) {
  // A listener registered as the perch's is, so that the lookup finds a row.
  auto listener = TcpListener::bind_loopback();
  auto address = *listener->local_address();
  const fs::path dir = common::vrelery::vrelery_dir();
  (void)common::registry::register_agent("bench-raw-target", address, dir);
  const std::string payload = common::protocol::format_payload("alice", "hello over loopback");
  const std::string frame = std::string("\0\0\0", 3) + static_cast<char>(payload.size()) + payload;
  for (auto _ : state) {
    auto text = raw_lookup(dir, "bench-raw-target");
    auto parsed = platform::socket::SocketAddress::parse(text);
    if (!parsed || !raw_frame(*listener, *parsed, frame)) state.SkipWithError("raw frame");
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

BENCHMARK(BM_DeliverToListeningPerch);
BENCHMARK(BM_DeliverToListeningPerch_RawLookupAndFrame);
BENCHMARK(BM_LookupAddress);
BENCHMARK(BM_LookupAddress_RawMinimal);
BENCHMARK(BM_ReadMessage1MiB);
BENCHMARK(BM_ReadMessage1MiB_PlainRead);

const Compare kDeliver("BM_DeliverToListeningPerch", "BM_DeliverToListeningPerch_RawLookupAndFrame");
const Compare kLookup("BM_LookupAddress", "BM_LookupAddress_RawMinimal");
const Compare kReadMessage("BM_ReadMessage1MiB", "BM_ReadMessage1MiB_PlainRead");

}  // namespace

}  // namespace transport_bench
