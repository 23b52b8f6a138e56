// The forked-child helper itself: a child that cannot be started fails the
// test instead of handing back an empty text as if its body had run.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "child_process.hpp"

namespace child_process_test {

namespace {

TEST(ChildProcess, ChildThatCannotBeForkedFailsTheTest) {
  // As nobody with no processes allowed, every fork fails.
  const std::string text = test_child::as_nobody([] {
    const struct rlimit none {
      0, 0
    };
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return std::string("<setrlimit failed>");
    std::string inner;
    EXPECT_NONFATAL_FAILURE(inner = test_child::Child([] { return std::string("ran"); }).result(),
                            "the child process was not started");
    return inner + (::testing::Test::HasFailure() ? "<no failure reported>" : "");
  });
  EXPECT_EQ(text, "<fork failed: Resource temporarily unavailable>");
}

}  // namespace

}  // namespace child_process_test
