// The self-check program: hands the check table to the runner.
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"
#include "selfcheck/runner.hpp"

int main(int argc, char** argv) {
  platform::env::init_process();
  common::sqlite::init_process();
  std::vector<std::string> args(argv + 1, argv + argc);
  return selfcheck::run(selfcheck::table(), args);
}
