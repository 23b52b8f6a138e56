/*
 * Tests of the selfcheck runner as a user and a check see it. They cover how command-line options
 * parse and filter the check table, the help and error text with its exit codes, and what run_one
 * records when a check fails or throws. They then show how module locks and the process-state lock
 * behave across checks, and how EnvGuard, ScratchDir and unique_name clean up or vary. Checks are
 * built as Descriptors from captureless lambdas, so any state a check body touches lives in
 * globals or statics the test then reads.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/console.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"
#include "selfcheck/runner.hpp"

namespace runner_test {

namespace {

namespace fs = std::filesystem;

// Keeps the selection's order, so the comparisons below check both which checks were chosen and
// that they stay in table order.
std::vector<std::string> names_of(const std::vector<const selfcheck::Descriptor*>& chosen) {
  std::vector<std::string> names;
  for (const auto* d : chosen) names.push_back(d->name);
  return names;
}

TEST(Runner, Filters) {
  auto noop = [] {};
  std::vector<selfcheck::Descriptor> checks;
  for (const char* name : {"a::tests::one", "a::tests::two", "b::tests::one", "ab::tests::x"}) {
    // The unary plus turns the captureless lambda into a plain function pointer for the
    // Descriptor's body.
    checks.push_back(selfcheck::Descriptor{name, {}, +noop});
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  // Plain filters match anywhere in a name, and several are or-ed together. For example, {"one",
  // "x"} keeps both "...::one" names and "ab::tests::x". "--exact a::" keeps nothing, because no
  // name equals "a::". In "a --skip b", "a" keeps three names and "b" then drops "ab::tests::x".
  const Case cases[] = {
      {{}, {"a::tests::one", "a::tests::two", "b::tests::one", "ab::tests::x"}},
      {{"a::"}, {"a::tests::one", "a::tests::two"}},
      {{"one"}, {"a::tests::one", "b::tests::one"}},
      {{"one", "x"}, {"a::tests::one", "b::tests::one", "ab::tests::x"}},
      {{"--exact", "a::tests::one"}, {"a::tests::one"}},
      {{"--exact", "a::"}, {}},
      {{"--skip", "two"}, {"a::tests::one", "b::tests::one", "ab::tests::x"}},
      {{"a", "--skip", "b"}, {"a::tests::one", "a::tests::two"}},
  };
  for (const auto& c : cases) {
    auto options = selfcheck::parse_run_options(c.args);
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(names_of(selfcheck::select(checks, *options)), c.expected);
  }
  // A thread count of zero, --skip without its pattern, and an unknown option are refused as a
  // whole rather than ignored.
  EXPECT_FALSE(selfcheck::parse_run_options({"--test-threads", "0"}).has_value());
  EXPECT_FALSE(selfcheck::parse_run_options({"--skip"}).has_value());
  EXPECT_FALSE(selfcheck::parse_run_options({"--bogus"}).has_value());
}

TEST(Runner, HelpPrintsAnOptionPerLineAndSucceeds) {
  for (const char* help : {"--help", "-h"}) {
    platform::console::Capture capture;
    // A help flag wins over a filter given beside it, and the run succeeds with 0.
    EXPECT_EQ(selfcheck::run({}, {"a::", help}), 0) << help;
    const std::string& text = capture.out_text();
    EXPECT_TRUE(text.starts_with("usage: vrel-selfcheck ")) << text;
    for (const char* option : {"\n  --exact ", "\n  --skip PATTERN ", "\n  --list ", "\n  --test-threads N ",
                               "\n  -h, --help "}) {
      EXPECT_NE(text.find(option), std::string::npos) << option << " in:\n" << text;
    }
  }
  platform::console::Capture capture;
  // An unknown option gives exit code 2, and its error and the usage go to the captured standard
  // output.
  EXPECT_EQ(selfcheck::run({}, {"--bogus"}), 2);
  EXPECT_TRUE(capture.out_text().starts_with("error: unknown option '--bogus'\nusage: ")) << capture.out_text();
}

TEST(Runner, ModuleFilterSelectsExactlyThatPrefix) {
  selfcheck::RunOptions options;
  options.filters = {"common::vrelery::"};
  for (const auto* d : selfcheck::select(selfcheck::table(), options)) {
    EXPECT_TRUE(d->name.starts_with("common::vrelery::tests::")) << d->name;
  }
  // Pins the number of checks registered under that module's prefix, so adding or removing one
  // there changes this count.
  EXPECT_EQ(selfcheck::select(selfcheck::table(), options).size(), 23u);
}

TEST(Runner, ReportsFailureMessageOutputAndForeignExceptions) {
  selfcheck::Descriptor failing{"x::tests::fails", {}, [] {
                                  platform::console::out("some output\n");
                                  SC_ASSERT(1 + 1 == 3);
                                }};
  // The result carries the failing assertion's text and whatever the check wrote to the console
  // before it failed.
  auto result = selfcheck::run_one(failing);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.message, "assertion failed: 1 + 1 == 3");
  EXPECT_EQ(result.output, "some output\n");

  // A thrown value that is not a standard exception still comes back as a failed result and does
  // not leave run_one.
  selfcheck::Descriptor throwing{"x::tests::throws", {}, [] { throw 42; }};
  EXPECT_FALSE(selfcheck::run_one(throwing).passed);

  selfcheck::Descriptor unequal{"x::tests::eq", {}, [] { SC_ASSERT_EQ(std::string("a\n"), std::string("b")); }};
  auto eq = selfcheck::run_one(unequal);
  // The message quotes each operand with escapes, so the newline in "a\n" shows as backslash-n.
  EXPECT_NE(eq.message.find(R"(left: "a\n")"), std::string::npos) << eq.message;
  EXPECT_NE(eq.message.find(R"(right: "b")"), std::string::npos) << eq.message;
}

// The two lock kinds after a failed holder: Proceed takes the lock and runs,
// Fail fails at once; the process-state lock carries no mark at all.
selfcheck::ModuleLock proceed_lock{"test::proceed"};
// These are globals because the check bodies are captureless lambdas. ran_after counts the bodies
// that got past their lock.
selfcheck::ModuleLock fail_lock{"test::fail"};
int ran_after = 0;

TEST(Runner, FailureMarksOfTheTwoLockKinds) {
  selfcheck::Descriptor poison_proceed{"p::tests::a", {}, [] {
                                         auto held = selfcheck::hold(proceed_lock);
                                         SC_FAIL("boom");
                                       }};
  selfcheck::Descriptor next_proceed{"p::tests::b", {}, [] {
                                       auto held = selfcheck::hold(proceed_lock);
                                       ++ran_after;
                                     }};
  selfcheck::Descriptor poison_fail{"f::tests::a", {}, [] {
                                      auto held = selfcheck::hold(fail_lock, selfcheck::OnAbandoned::Fail);
                                      SC_FAIL("boom");
                                    }};
  selfcheck::Descriptor next_fail{"f::tests::b", {}, [] {
                                    auto held = selfcheck::hold(fail_lock, selfcheck::OnAbandoned::Fail);
                                    ++ran_after;
                                  }};
  selfcheck::Descriptor process_after{"s::tests::b", {}, [] {
                                        auto held = selfcheck::hold_process_state();
                                        ++ran_after;
                                      }};
  // Reset here so the counts below hold however often the test is run in one process.
  ran_after = 0;
  EXPECT_FALSE(selfcheck::run_one(poison_proceed).passed);
  EXPECT_TRUE(selfcheck::run_one(next_proceed).passed);
  EXPECT_TRUE(selfcheck::run_one(next_proceed).passed);
  EXPECT_EQ(ran_after, 2);

  // Run before the poisoning check, this shows that a Fail-kind lock works normally until a holder
  // fails, and it brings ran_after to 1 after the two Proceed runs.
  EXPECT_TRUE(selfcheck::run_one(next_fail).passed);
  EXPECT_FALSE(selfcheck::run_one(poison_fail).passed);
  // Once a Fail-kind holder has failed, the next holder fails without running its body, so
  // ran_after stays at 3.
  auto after = selfcheck::run_one(next_fail);
  EXPECT_FALSE(after.passed);
  EXPECT_NE(after.message.find("abandoned by a failed check"), std::string::npos) << after.message;
  EXPECT_FALSE(selfcheck::run_one(next_fail).passed);  // every later one too
  EXPECT_EQ(ran_after, 3);

  // The process-state lock is not affected by the failures on the other two locks.
  EXPECT_TRUE(selfcheck::run_one(process_after).passed);
  EXPECT_EQ(ran_after, 4);
}

// Readers of the process state share it; a check that changes it waits for
// every reader and keeps readers out while it holds it.
TEST(Runner, ProcessStateIsSharedByReadersOnly) {
  using namespace std::chrono_literals;
  // Polls for up to 500 × 10 ms = 5 s and returns the flag's last value, so a slow machine does
  // not fail the test early.
  auto wait_for = [](const std::atomic<bool>& flag) {
    for (int i = 0; i < 500 && !flag; ++i) std::this_thread::sleep_for(10ms);
    return flag.load();
  };
  std::atomic<bool> second_reader_in{false};
  std::atomic<bool> changer_in{false};
  std::atomic<bool> late_reader_in{false};
  // Both threads are declared outside the block so that they join only after `first` is released.
  // If they were declared inside it, the changer's join would wait on a thread that is itself
  // waiting for `first`.
  std::jthread reader;
  std::jthread changer;
  {
    auto first = selfcheck::read_process_state();
    reader = std::jthread([&] {
      auto held = selfcheck::read_process_state();
      second_reader_in = true;
    });
    // The second reader gets in while the first still holds the state: readers share it.
    EXPECT_TRUE(wait_for(second_reader_in));
    changer = std::jthread([&] {
      auto held = selfcheck::hold_process_state();
      changer_in = true;
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(late_reader_in);
    });
    std::this_thread::sleep_for(50ms);
    // After 50 ms the changer is still shut out by the first reader.
    EXPECT_FALSE(changer_in);
  }
  // Leaving the block released the first reader, so the changer now holds the state.
  EXPECT_TRUE(wait_for(changer_in));
  // This reader starts while the changer likely sleeps inside its hold; the changer checks that
  // the reader has not got in, and the reader enters only after the changer lets go.
  std::jthread late([&] {
    auto held = selfcheck::read_process_state();
    late_reader_in = true;
  });
  EXPECT_TRUE(wait_for(late_reader_in));
}

TEST(EnvGuard, RestoresUnsetSetAndNonUtf8) {
  platform::env::set("VREL_T_SET", "before");
  platform::env::unset("VREL_T_UNSET");
  // The value is not valid UTF-8, which the guard must still handle.
  platform::env::set("VREL_T_BAD", "\xff\xfe");
  {
    selfcheck::EnvGuard guard{"VREL_T_SET", "VREL_T_UNSET", "VREL_T_BAD"};
    platform::env::set("VREL_T_SET", "during");
    platform::env::set("VREL_T_UNSET", "during");
    platform::env::set("VREL_T_BAD", "during");
  }
  EXPECT_EQ(platform::env::get("VREL_T_SET"), std::optional<std::string>("before"));
  EXPECT_EQ(platform::env::get_raw("VREL_T_UNSET"), std::nullopt);
  EXPECT_EQ(platform::env::get_raw("VREL_T_BAD"), std::nullopt);
  // Clears the variable so it does not carry over into later tests.
  platform::env::unset("VREL_T_SET");
}

TEST(ScratchDir, RemovedAlsoWhenTheCheckFails) {
  // The variable is static so the captureless check can record its path and the test can look at
  // it after run_one returns.
  static fs::path seen;
  selfcheck::Descriptor check{"s::tests::scratch", {}, [] {
                                selfcheck::ScratchDir scratch;
                                seen = scratch.path();
                                selfcheck::write_file(scratch.path() / "f", "x");
                                SC_FAIL("fails");
                              }};
  EXPECT_FALSE(selfcheck::run_one(check).passed);
  EXPECT_FALSE(seen.empty());
  // The directory, with its file in it, is gone even though the check ended by SC_FAIL.
  EXPECT_FALSE(fs::exists(seen));
}

TEST(UniqueName, CarriesPidAndDiffers) {
  auto a = selfcheck::unique_name("base");
  auto b = selfcheck::unique_name("base");
  // The name has the form "base-<pid>-…", and two calls in one process give different names.
  EXPECT_TRUE(a.starts_with("base-" + std::to_string(::getpid()) + "-")) << a;
  EXPECT_NE(a, b);
}

}  // namespace

}  // namespace runner_test
