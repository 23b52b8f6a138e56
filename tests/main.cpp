#include <gtest/gtest.h>

#include "platform/env.hpp"

int main(int argc, char** argv) {
  platform::env::init_process();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
