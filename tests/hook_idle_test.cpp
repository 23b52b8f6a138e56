// The idle sentinel beyond the check table: the guard variable's values, a
// stale sentinel, and records that do not qualify.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"
#include "vrel/hook_idle.hpp"
#include "vrel/perch_fixture_checks.hpp"

namespace hook_idle_test {

namespace {

namespace fs = std::filesystem;
namespace vrelery = common::vrelery;
using common::types::PerchState;
using vrel::hook_idle::write_more_done_sentinel;

// Members initialize in declaration order, and `root_` is built from `lock_`, so `lock_` must stay
// declared first.
class HookIdle : public ::testing::Test {
 protected:
  selfcheck::ModuleLock lock_{"hook_idle tests"};
  vrel::checks::ScratchStateRoot root_{lock_, "VREL_ECHO_COMMUNE"};

  void SetUp() override {
    // `alpha` gets a live record with a session id, and its psyche `alpha-psyche` is marked ready;
    // the sentinel goes into the psyche's perch.
    vrel::checks::write_test_info("alpha", "sess-uuid-1", PerchState::Live);
    vrel::checks::write_test_ready("alpha-psyche");
  }
  static fs::path sentinel() { return vrelery::perch_dir("alpha-psyche") / ".more-done"; }
};

TEST_F(HookIdle, GuardVariable) {
  const struct {
    const char* value;
    bool written;
  } cases[] = {{"0", false}, {"yes", false}, {"", true}, {"\xff", true}};
  for (const auto& c : cases) {
    // Each case starts without a sentinel, so `exists` reflects only that case's write.
    fs::remove(sentinel());
    platform::env::set("VREL_ECHO_COMMUNE", c.value);
    write_more_done_sentinel("alpha");
    EXPECT_EQ(fs::exists(sentinel()), c.written) << '"' << c.value << '"';
  }
}

TEST_F(HookIdle, StaleSentinelIsTruncated) {
  selfcheck::write_file(sentinel(), "stale text");
  write_more_done_sentinel("alpha");
  // An existing sentinel is emptied rather than kept or appended to.
  EXPECT_EQ(fs::file_size(sentinel()), 0u);
}

TEST_F(HookIdle, UnparsableRecordWritesNothing) {
  // The record lacks its closing brace; a record that does not parse must not produce a sentinel.
  selfcheck::write_file(vrelery::info_json_path("alpha"), R"({"state":"live","session_id":"s")");
  write_more_done_sentinel("alpha");
  EXPECT_FALSE(fs::exists(sentinel()));
}

TEST_F(HookIdle, OnlyTheGivenPerchsPsyche) {
  // `alpha-psyche` has no record of its own, so no `alpha-psyche-psyche` perch appears. The prefix
  // `alp` must not match `alpha`.
  write_more_done_sentinel("alpha-psyche");  // no record of its own
  write_more_done_sentinel("alp");
  EXPECT_FALSE(fs::exists(sentinel()));
  EXPECT_FALSE(fs::exists(vrelery::perch_dir("alpha-psyche-psyche")));
}

}  // namespace

}  // namespace hook_idle_test
