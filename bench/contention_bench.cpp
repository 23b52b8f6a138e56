// Many writer processes storing into one spool at once, with the connections'
// own busy wait beside SQLite's handler in the same run: the writers' CPU
// (user and system, from wait4), the wall time, the longest single store and
// the stores given up as busy.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"

namespace contention_bench {

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using common::sqlite::BusyWait;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPerch = "bench-contention";

// What one writer hands back through the pipe, in one write.
struct Tally {
  std::int64_t stored = 0;
  std::int64_t busy = 0;
  std::int64_t failed = 0;
  std::int64_t longest_ns = 0;
};

// One writer: waits for the start, then stores `count` messages, timing each.
[[noreturn]] void writer(int index, int count, const fs::path& root, int start_fd, int result_fd) {
  char byte = 0;
  (void)::read(start_fd, &byte, 1);  // returns at end of file, when all have been started
  Tally tally;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto stored = spool::spool_message(kPerch, "alice", "w" + std::to_string(index) + "-" + std::to_string(i), root);
    const std::chrono::nanoseconds took = Clock::now() - start;
    tally.longest_ns = std::max<std::int64_t>(tally.longest_ns, took.count());
    if (stored) {
      ++tally.stored;
    } else {
      ++((stored.error().code & 0xFF) == SQLITE_BUSY ? tally.busy : tally.failed);
    }
  }
  (void)::write(result_fd, &tally, sizeof tally);
  ::_exit(0);
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// One run: a fresh spool, `writers` processes started together, each storing
// `per_writer` messages.
struct Run {
  double cpu_s = 0;
  double wall_s = 0;
  Tally total;  // longest_ns: the longest of all writers
  bool started = true;
};

Run run_writers(int writers, int per_writer, BusyWait wait) {
  Run run;
  bench::TempDir root;
  (void)spool::pending_count(kPerch, root.path);  // created once: the writers race only on rows
  int start[2];
  int results[2];
  if (::pipe(start) != 0) {
    run.started = false;
    return run;
  }
  if (::pipe(results) != 0) {
    ::close(start[0]);
    ::close(start[1]);
    run.started = false;
    return run;
  }
  common::sqlite::set_busy_wait(wait);
  std::vector<pid_t> children;
  for (int i = 0; i < writers; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(start[1]);
      ::close(results[0]);
      writer(i, per_writer, root.path, start[0], results[1]);
    }
    if (pid < 0) {
      run.started = false;
      break;
    }
    children.push_back(pid);
  }
  common::sqlite::set_busy_wait(BusyWait::Polls);
  ::close(start[0]);
  ::close(results[1]);
  const auto began = Clock::now();
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) == pid) {
      run.cpu_s += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
  }
  run.wall_s = std::chrono::duration<double>(Clock::now() - began).count();
  Tally tally;
  int reported = 0;
  while (::read(results[0], &tally, sizeof tally) == static_cast<ssize_t>(sizeof tally)) {
    ++reported;
    run.total.stored += tally.stored;
    run.total.busy += tally.busy;
    run.total.failed += tally.failed;
    run.total.longest_ns = std::max(run.total.longest_ns, tally.longest_ns);
  }
  ::close(results[0]);
  run.started = run.started && reported == writers;
  return run;
}

struct Handler {
  const char* counter;  // prefix of its counters
  const char* name;     // its name in the closing table
  BusyWait wait;
};

constexpr Handler kHandlers[] = {{"vrel", "busy polls", BusyWait::Polls},
                                 {"sqlite", "SQLite's handler", BusyWait::SqliteHandler}};

// range(0) writers, range(1) messages each. Each iteration runs both
// handlers, in turn first; the counters give per handler the median CPU,
// wall and CPU per stored message, and over all rounds the longest store
// and the stores given up as busy.
void BM_ContendedStores(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const int per_writer = static_cast<int>(state.range(1));
  bench::Rounds rounds("Writers " + std::to_string(writers) + "x" + std::to_string(per_writer));
  std::vector<Run> runs[2];
  bool polls_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const int h = polls_first ? turn : 1 - turn;
      Run run = run_writers(writers, per_writer, kHandlers[h].wait);
      if (!run.started) state.SkipWithError("a writer could not be started or did not report");
      if (run.total.failed != 0) state.SkipWithError("a store failed other than as busy");
      const double stored = static_cast<double>(std::max<std::int64_t>(run.total.stored, 1));
      rounds.add(kHandlers[h].name, {run.wall_s * 1e9 / stored, run.cpu_s * 1e9 / stored});
      runs[h].push_back(run);
    }
    polls_first = !polls_first;
  }
  for (int h = 0; h < 2; ++h) {
    std::vector<double> cpu;
    std::vector<double> wall;
    std::vector<double> per_message;
    double longest = 0;
    std::int64_t busy = 0;
    for (const Run& run : runs[h]) {
      cpu.push_back(run.cpu_s);
      wall.push_back(run.wall_s);
      per_message.push_back(run.cpu_s * 1e3 / static_cast<double>(std::max<std::int64_t>(run.total.stored, 1)));
      longest = std::max(longest, static_cast<double>(run.total.longest_ns) / 1e9);
      busy += run.total.busy;
    }
    if (cpu.empty()) continue;
    const std::string prefix = kHandlers[h].counter;
    state.counters[prefix + "_cpu_s"] = bench::median(cpu);
    state.counters[prefix + "_wall_s"] = bench::median(wall);
    state.counters[prefix + "_cpu_ms_msg"] = bench::median(per_message);
    state.counters[prefix + "_longest_s"] = longest;
    state.counters[prefix + "_busy"] = static_cast<double>(busy);
  }
}

BENCHMARK(BM_ContendedStores)->Args({16, 150})->Args({64, 40})->Iterations(3)->Unit(benchmark::kSecond);

// Real and CPU time per stored message: the polls beside SQLite's handler.
const bench::Compare kSixteen("Writers 16x150/busy polls", "Writers 16x150/SQLite's handler");
const bench::Compare kSixtyFour("Writers 64x40/busy polls", "Writers 64x40/SQLite's handler");

}  // namespace

}  // namespace contention_bench
