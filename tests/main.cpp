#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "platform/env.hpp"

int main(int argc, char** argv) {
  platform::env::init_process();
  common::sqlite::init_process();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
