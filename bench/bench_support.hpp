// Shared pieces of the benchmark program: scratch directories and the pairs
// of a vrel figure and the raw baseline it is read against.
#pragma once

#include <filesystem>
#include <string>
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

}  // namespace bench
