// The benchmark program: the same start-up as the other programs, a scratch
// state root for the whole run (nothing lands in the real one), then Google
// Benchmark's main loop with a closing table of each vrel figure beside its
// raw baseline and the ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "bench_support.hpp"
#include "common/sqlite.hpp"
#include "platform/env.hpp"

namespace bench {

TempDir::TempDir() {
  std::string pattern = (platform::env::temp_dir() / "vrel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::vector<Pair>& pairs() {
  static std::vector<Pair> all;
  return all;
}

std::map<std::string, Sample>& recorded() {
  static std::map<std::string, Sample> all;
  return all;
}

void checkpoint(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

int truncate_wal_at(void* pages, sqlite3* db, const char* name, int wal_pages) {
  if (wal_pages >= static_cast<int>(reinterpret_cast<std::intptr_t>(pages))) {
    sqlite3_busy_timeout(db, 0);
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_timeout(db, 5000);
  }
  return SQLITE_OK;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Rounds::~Rounds() {
  for (const auto& [name, samples] : samples_) {
    std::vector<double> real;
    std::vector<double> cpu;
    for (const Sample& sample : samples) {
      real.push_back(sample.real_ns);
      cpu.push_back(sample.cpu_ns);
    }
    recorded()[prefix_ + "/" + name] = {median(real), median(cpu)};
  }
}

namespace {

// The console report, remembering each benchmark's figure: the median when
// the run has repetitions, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) {
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) {
        continue;
      }
      const std::string name = run.run_name.str();
      if (!median && medians_.contains(name)) {
        continue;
      }
      const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      figures_[name] = {run.GetAdjustedRealTime() * to_ns, run.GetAdjustedCPUTime() * to_ns};
      if (median) {
        medians_[name] = true;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    // Interleaved rounds ran inside benchmarks: their medians join the table.
    for (const auto& [name, sample] : recorded()) {
      figures_[name] = sample;
    }
    auto& out = GetOutputStream();
    out << fmt::format("\n{:<52} {:>12} {:>12} {:>8} {:>8}\n", "figure / baseline", "real ns", "cpu ns",
                       "real x", "cpu x");
    for (const Pair& pair : pairs()) {
      auto figure = figures_.find(pair.figure);
      auto baseline = figures_.find(pair.baseline);
      if (figure == figures_.end() || baseline == figures_.end()) {
        continue;
      }
      const Sample& f = figure->second;
      const Sample& b = baseline->second;
      out << fmt::format("{:<52} {:>12.0f} {:>12.0f} {:>8.2f} {:>8.2f}\n", pair.figure, f.real_ns, f.cpu_ns,
                         f.real_ns / b.real_ns, f.cpu_ns / b.cpu_ns);
      out << fmt::format("  {:<50} {:>12.0f} {:>12.0f}\n", pair.baseline, b.real_ns, b.cpu_ns);
    }
  }

 private:
  std::map<std::string, Sample> figures_;
  std::map<std::string, bool> medians_;
};

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
  platform::env::init_process();
  common::sqlite::init_process();
  // Every benchmark works under this root: ZYK_HOME is set before any of
  // them reads the state tree.
  bench::TempDir state_root;
  platform::env::set("ZYK_HOME", state_root.path.native());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
