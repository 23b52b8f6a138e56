/*
 * Runs the registered checks from the command line. It parses the arguments into RunOptions and
 * selects checks by name. It then lists the chosen checks or runs them on worker threads that each
 * take the next index from a shared atomic counter. Each result is stored at its check's index, so
 * the failure summary follows selection order whichever thread finished first. The exit status is
 * 2 for bad arguments, 101 when any check fails, and 0 otherwise.
 */
#include "selfcheck/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "platform/console.hpp"

namespace selfcheck {

namespace {

constexpr const char* kUsage =
    "usage: vrel-selfcheck [FILTER...] [--exact] [--skip PATTERN]... [--list] [--test-threads N]\n";

constexpr const char* kOptions =
    "\n"
    "Runs the self-checks whose names contain a FILTER (all without one) on parallel threads.\n"
    "\n"
    "options:\n"
    "  --exact             a FILTER or PATTERN must match the whole name\n"
    "  --skip PATTERN      leave out the checks whose names contain PATTERN (repeatable)\n"
    "  --list              list the selected checks instead of running them\n"
    "  --test-threads N    run on N threads (default: one per hardware thread)\n"
    "  -h, --help          print this help and exit\n";

// Filters are alternatives and skips exclude. Example: with filter "fork" and skip "slow",
// "live::fork::tests::slow_a" matches the filter but is skipped.
bool selected(const std::string& name, const RunOptions& options) {
  auto matches = [&](const std::string& pattern) {
    return options.exact ? name == pattern : name.find(pattern) != std::string::npos;
  };
  if (!options.filters.empty() && std::none_of(options.filters.begin(), options.filters.end(), matches)) {
    return false;
  }
  return std::none_of(options.skips.begin(), options.skips.end(), matches);
}

void print(std::string_view text) { platform::console::out(text); }

}  // namespace

std::expected<RunOptions, std::string> parse_run_options(const std::vector<std::string>& args) {
  RunOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Advances i past the value, so that value is never read as an option; a flag in last place is
    // an error.
    auto value = [&]() -> std::expected<std::string, std::string> {
      if (i + 1 >= args.size()) {
        return std::unexpected(fmt::format("{} needs a value", arg));
      }
      return args[++i];
    };
    // Parsing goes on after --help, so "--help --bogus" still fails with exit status 2.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--exact") {
      options.exact = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--skip") {
      VREL_TRY_ASSIGN(auto pattern, value());
      options.skips.push_back(pattern);
    } else if (arg == "--test-threads") {
      VREL_TRY_ASSIGN(auto text, value());
      unsigned n = 0;
      // from_chars into an unsigned rejects signs and spaces, the whole text must be consumed, and
      // 0 is refused: "4x" and "-3" are errors.
      auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (err != std::errc() || end != text.data() + text.size() || n == 0) {
        return std::unexpected(fmt::format("--test-threads takes a positive number, not '{}'", text));
      }
      options.threads = n;
    } else if (arg.starts_with("--")) {
      return std::unexpected(fmt::format("unknown option '{}'", arg));
    } else {
      options.filters.push_back(arg);
    }
  }
  return options;
}

std::vector<const Descriptor*> select(const std::vector<Descriptor>& checks, const RunOptions& options) {
  std::vector<const Descriptor*> chosen;
  for (const auto& check : checks) {
    if (selected(check.name, options)) {
      chosen.push_back(&check);
    }
  }
  return chosen;
}

CheckResult run_one(const Descriptor& check) {
  CheckResult result{&check, false, {}, {}};
  // Built before the check runs, so everything the check prints is collected for the failure
  // report.
  platform::console::Capture capture;
  try {
    check.run();
    result.passed = true;
  } catch (const std::exception& e) {
    result.message = e.what();
  } catch (...) {
    result.message = "check failed with an exception of unknown type";
  }
  result.output = capture.combined();
  return result;
}

int run(const std::vector<Descriptor>& checks, const std::vector<std::string>& args) {
  auto options = parse_run_options(args);
  if (!options) {
    print(fmt::format("error: {}\n{}", options.error(), kUsage));
    return 2;
  }
  if (options->help) {
    print(fmt::format("{}{}", kUsage, kOptions));
    return 0;
  }
  auto chosen = select(checks, *options);
  if (options->list) {
    for (const auto* check : chosen) {
      print(fmt::format("{}: check\n", check->name));
    }
    return 0;
  }

  // hardware_concurrency may report 0, hence the floor of 1; the cap keeps threads from exceeding
  // the checks. Example: 8 hardware threads and 3 checks give 3, and no checks give 1.
  unsigned threads = options->threads != 0 ? options->threads : std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, std::max<std::size_t>(1, chosen.size()));
  print(fmt::format("\nrunning {} checks\n", chosen.size()));

  std::vector<CheckResult> results(chosen.size());
  std::atomic<std::size_t> next{0};
  std::mutex report_mutex;
  auto worker = [&] {
    // Each fetch-add hands out one index, so every check runs exactly once, and the presized
    // results are written without a lock; the mutex only keeps progress lines whole.
    for (std::size_t i = next++; i < chosen.size(); i = next++) {
      results[i] = run_one(*chosen[i]);
      std::lock_guard held(report_mutex);
      print(fmt::format("check {} ... {}\n", chosen[i]->name, results[i].passed ? "ok" : "FAILED"));
    }
  };
  std::vector<std::jthread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back(worker);
  }
  // Destroying the jthreads joins them, so every result is complete before it is read below.
  pool.clear();

  std::size_t failed = 0;
  std::string failures;
  for (const auto& result : results) {
    if (result.passed) {
      continue;
    }
    ++failed;
    failures += fmt::format("\n---- {} ----\n", result.check->name);
    if (!result.output.empty()) {
      failures += result.output;
      // Keeps "failed at" on a line of its own when the captured output lacks a final newline.
      if (!result.output.ends_with('\n')) {
        failures += '\n';
      }
    }
    failures += fmt::format("failed at {}:{}: {}\n", result.check->source.file,
                            result.check->source.start_line, result.message);
  }
  if (failed != 0) {
    print(fmt::format("\nfailures:\n{}", failures));
  }
  print(fmt::format("\n{} passed, {} failed\n", results.size() - failed, failed));
  return failed == 0 ? 0 : 101;
}

}  // namespace selfcheck
