// Many first users of fresh files at once: rounds over fresh directories,
// each with a crowd of users started together, counting what was refused
// and what was kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "common/sqlite.hpp"
#include "selfcheck/check.hpp"

namespace first_use {

// How a crowd runs: test_child::run_all or run_threads_together.
using Run = std::vector<std::string> (*)(int, const std::function<std::string(int)>&);

struct Tally {
  int made = 0;        // uses tried
  int failed = 0;      // uses refused before they had waited the busy timeout
  int waited_out = 0;  // uses refused after waiting at least the busy timeout
  int kept = 0;        // what the directories hold afterwards, as `kept` counts it
  std::string first_error;
  std::string first_waited_out;
};

// What a use answers: nothing when it succeeded, else the database error's
// message with its SQLite result code, so that a failure says which busy it met.
template <typename Result>
std::string outcome(const Result& done) {
  return done ? std::string()
              : done.error().message + " (code " + std::to_string(done.error().code) + ")";
}

// 40 rounds, each on a fresh directory with 7 to 24 users at once; user i
// runs `use(dir, i)`, which answers an error text or nothing. After each
// round `kept(dir)` counts what the directory holds. A refusal is a fault
// when it comes before the use has waited the busy timeout; one after it is
// the timeout at work on a machine too loaded to serve 24 writers within it,
// and is counted apart.
inline Tally rounds(Run run, const std::function<std::string(const std::filesystem::path&, int)>& use,
                    const std::function<int(const std::filesystem::path&)>& kept) {
  Tally tally;
  for (int round = 0; round < 40; ++round) {
    selfcheck::ScratchDir dir;
    const int users = 7 + round % 18;
    tally.made += users;
    constexpr std::string_view kWaitedOut = "waited out: ";
    auto timed_use = [&](int i) {
      const auto start = std::chrono::steady_clock::now();
      std::string text = use(dir.path(), i);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (text.empty()) return text;
      text += " after " + std::to_string(took.count()) + " ms";
      return took >= common::sqlite::kBusyTimeout ? std::string(kWaitedOut) + text : text;
    };
    for (const std::string& text : run(users, timed_use)) {
      if (text.empty()) continue;
      if (text.starts_with(kWaitedOut)) {
        if (tally.waited_out++ == 0) tally.first_waited_out = text;
      } else if (tally.failed++ == 0) {
        tally.first_error = text;
      }
    }
    tally.kept += kept(dir.path());
  }
  return tally;
}

// No use was refused before it had waited the busy timeout, every use that
// succeeded is kept, and the timeout refused at most a tenth of the uses (so
// that a lock no one ever gets cannot pass as a loaded machine).
inline void expect_every_use_served(const Tally& tally) {
  ::testing::Test::RecordProperty("waited out", tally.waited_out);
  EXPECT_EQ(tally.failed, 0) << tally.first_error;
  EXPECT_EQ(tally.kept, tally.made - tally.waited_out);
  EXPECT_LT(tally.waited_out * 10, tally.made) << tally.first_waited_out;
}

}  // namespace first_use
