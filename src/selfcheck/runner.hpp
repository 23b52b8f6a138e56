// The self-check runner: selects checks by name, runs them on parallel
// threads, reports each result and ends with "N passed, M failed".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "selfcheck/check.hpp"

namespace selfcheck {

struct RunOptions {
  std::vector<std::string> filters;  // substrings (whole names with exact)
  std::vector<std::string> skips;    // substrings that deselect
  bool exact = false;
  bool list = false;
  bool help = false;  // print the usage and the options, run nothing
  unsigned threads = 0;  // 0: one per hardware thread
};

// Parses the runner's own command line; an error text for bad usage.
std::expected<RunOptions, std::string> parse_run_options(const std::vector<std::string>& args);

// The checks that the options select, in table order.
std::vector<const Descriptor*> select(const std::vector<Descriptor>& checks, const RunOptions& options);

struct CheckResult {
  const Descriptor* check = nullptr;
  bool passed = false;
  std::string message;  // why it failed
  std::string output;   // what it wrote through the console layer
};

// Runs one check under a guard that catches any exception.
CheckResult run_one(const Descriptor& check);

// Runs the selected checks and reports; returns the exit status (0 when all
// passed, 101 when any failed, 2 for bad usage).
int run(const std::vector<Descriptor>& checks, const std::vector<std::string>& args);

}  // namespace selfcheck
