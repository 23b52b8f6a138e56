#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include "common/sqlite.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"

namespace {

// Child modes of this program, used by tests that need a process of their own.
int run_probe(const std::string& probe) {
  if (probe == "ancestor") {
    auto pid = common::vrelery::claude_ancestor_pid();
    platform::console::out(pid ? fmt::format("{}", *pid) : "none");
    return 0;
  }
  if (probe == "ancestor-and-parent") {  // "<claude_ancestor_pid or none> <parent pid>"
    auto pid = common::vrelery::claude_ancestor_pid();
    platform::console::out(fmt::format("{} {}", pid ? fmt::format("{}", *pid) : "none", ::getppid()));
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  platform::env::init_process();
  common::sqlite::init_process();
  if (auto probe = platform::env::get("VREL_TEST_PROBE")) {
    return run_probe(*probe);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
