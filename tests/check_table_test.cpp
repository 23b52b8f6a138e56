// The check table: sorted, unique, and holding the expected checks per module.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "selfcheck/check.hpp"

namespace check_table_test {

namespace {

// The module path of a check name: the part before "::tests::" (or
// "::strip_tests::" for the second group of the context module).
std::string module_of(const std::string& name) {
  for (std::string_view marker : {"::strip_tests::", "::tests::"}) {
    if (auto at = name.find(marker); at != std::string::npos) {
      return name.substr(0, at) + (marker == "::strip_tests::" ? "::strip_tests" : "");
    }
  }
  return name;
}

// One row per module; each module adds its own.
const std::map<std::string, std::size_t> kExpectedCounts = {
    {"cli", 6},
    {"common::agent_ids", 17},
    {"common::handoff", 11},
    {"common::id_validate", 2},
    {"common::kovrat", 2},
    {"common::listener", 3},
    {"common::spool", 16},
    {"common::time", 9},
    {"common::trace", 5},
    {"common::types", 5},
    {"common::vrelery", 23},
    {"common::wrapper_state", 4},
    {"live::commune", 1},
    {"live::context", 1},
    {"live::context::strip_tests", 3},
    {"live::fork", 7},
    {"live::pick_spec", 11},
    {"live::signoff", 2},
    {"live::start", 3},
    {"live::wrapper", 10},
    {"live::wrapper::echo_fire", 12},
    {"live::wrapper::lifecycle", 2},
    {"vrel::cleanup", 4},
    {"vrel::echo_commune", 17},
    {"vrel::hook_idle", 6},
    {"vrel::new_alarm", 17},
    {"vrel::plugin_session_start", 8},
    {"vrel::poll", 7},
    {"vrel::resume", 2},
};

TEST(CheckTable, SortedUniqueAndFlagsClear) {
  const auto& checks = selfcheck::table();
  for (std::size_t i = 1; i < checks.size(); ++i) {
    EXPECT_LT(checks[i - 1].name, checks[i].name) << "at " << i;
  }
  for (const auto& check : checks) {
    EXPECT_FALSE(check.ignored) << check.name;
    EXPECT_FALSE(check.should_fail) << check.name;
    EXPECT_FALSE(check.compile_only) << check.name;
    EXPECT_NE(check.run, nullptr) << check.name;
  }
}

TEST(CheckTable, CountsPerModule) {
  std::map<std::string, std::size_t> counts;
  for (const auto& check : selfcheck::table()) {
    ++counts[module_of(check.name)];
  }
  EXPECT_EQ(counts, kExpectedCounts);
  EXPECT_EQ(selfcheck::table().size(), 216u);
}

}  // namespace

}  // namespace check_table_test
