// Many first users of fresh files at once: rounds over fresh directories,
// each with a crowd of users started together, counting what was refused
// and what was kept.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "selfcheck/check.hpp"

namespace first_use {

// How a crowd runs: test_child::run_all or run_threads_together.
using Run = std::vector<std::string> (*)(int, const std::function<std::string(int)>&);

struct Tally {
  int made = 0;     // uses tried
  int failed = 0;   // uses that answered an error
  int kept = 0;     // what the directories hold afterwards, as `kept` counts it
  std::string first_error;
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
// round `kept(dir)` counts what the directory holds.
inline Tally rounds(Run run, const std::function<std::string(const std::filesystem::path&, int)>& use,
                    const std::function<int(const std::filesystem::path&)>& kept) {
  Tally tally;
  for (int round = 0; round < 40; ++round) {
    selfcheck::ScratchDir dir;
    const int users = 7 + round % 18;
    tally.made += users;
    for (const std::string& text : run(users, [&](int i) { return use(dir.path(), i); })) {
      if (text.empty()) continue;
      if (tally.failed++ == 0) tally.first_error = text;
    }
    tally.kept += kept(dir.path());
  }
  return tally;
}

}  // namespace first_use
