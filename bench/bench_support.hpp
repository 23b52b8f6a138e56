// Shared pieces of the benchmark program: scratch directories, the pairs of
// a vrel figure and the raw baseline it is read against, and rounds that
// time several operations in turn.
#pragma once

#include <sqlite3.h>

#include <ctime>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {

// A fresh directory under the temporary directory, removed with its contents
// at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// One vrel figure and the baseline it is divided by, both full benchmark
// names as the report prints them.
struct Pair {
  std::string figure;
  std::string baseline;
};

// Every declared pair, in declaration order.
std::vector<Pair>& pairs();

// Declares a pair at namespace scope:
//   const bench::Compare kSpool("BM_SpoolMessage", "BM_SpoolMessage_RawSqlite");
// The report ends with both times and their ratio.
struct Compare {
  Compare(std::string figure, std::string baseline) {
    pairs().push_back({std::move(figure), std::move(baseline)});
  }
};

// Copies an SQLite file's WAL back and empties it, leaving the WAL files
// in place as the library's connections leave them.
void checkpoint(const std::filesystem::path& file);

// A WAL hook as the library's bound: once a commit leaves the WAL with at
// least `pages` (the hook's argument, an integer) pages, one truncating
// checkpoint is tried without waiting.
int truncate_wal_at(void* pages, sqlite3* db, const char* name, int wal_pages);

// Nanoseconds of one run of an operation: wall clock and the calling
// thread's CPU clock.
struct Sample {
  double real_ns = 0;
  double cpu_ns = 0;
  Sample operator+(const Sample& other) const { return {real_ns + other.real_ns, cpu_ns + other.cpu_ns}; }
};

inline double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The median of a non-empty list.
double median(std::vector<double> values);

// Medians of interleaved rounds by full name; the closing table reads them
// beside the benchmarks' own figures.
std::map<std::string, Sample>& recorded();

// Several operations timed in turn within one benchmark, round after round,
// so that a change of the machine's load touches a figure and its baseline
// alike. When it goes, each name's medians are recorded as "<prefix>/<name>".
class Rounds {
 public:
  explicit Rounds(std::string prefix) : prefix_(std::move(prefix)) {}
  ~Rounds();
  Rounds(const Rounds&) = delete;
  Rounds& operator=(const Rounds&) = delete;

  // Runs `op` once, timed, and keeps the sample under `name`.
  template <typename Op>
  Sample time(std::string_view name, Op&& op) {
    const double cpu = thread_cpu_ns();
    const auto start = std::chrono::steady_clock::now();
    op();
    const auto end = std::chrono::steady_clock::now();
    Sample sample{std::chrono::duration<double, std::nano>(end - start).count(), thread_cpu_ns() - cpu};
    add(name, sample);
    return sample;
  }
  // Keeps a sample measured otherwise, such as a sum of others.
  void add(std::string_view name, Sample sample) { samples_[std::string(name)].push_back(sample); }

 private:
  std::string prefix_;
  std::map<std::string, std::vector<Sample>> samples_;
};

}  // namespace bench
