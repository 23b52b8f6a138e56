/*
 * Self-checks for kovrat: one sets ZYK_HOME to a per-process temporary path the check never
 * creates and expects create to fail with NotFound; the other pins the exact text of
 * frame_message.
 */
#include <filesystem>
#include <string>

#include "common/kovrat.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"

namespace kovrat_checks {

namespace {

namespace fs = std::filesystem;
using common::kovrat::Kovrat;
constexpr const char* kGroup = "common::kovrat::tests";

SELFCHECK(kGroup, new_returns_notfound_when_kovrat_missing) {
  auto held = selfcheck::hold_process_state();
  // ZYK_HOME is put back as it was (removed when it was unset).
  selfcheck::EnvGuard guard{"ZYK_HOME"};
  // The pid in the name keeps concurrent runs of the checks from sharing one directory.
  const fs::path home =
      selfcheck::temp_dir() / ("zyk-kovrat-test-" + std::to_string(platform::process::current_pid()));
  platform::env::set("ZYK_HOME", home.native());
  auto result = Kovrat::create();
  std::error_code ec;
  // Cleanup comes before the assertions so that it happens whatever they find; the error code
  // keeps a missing directory from throwing.
  fs::remove_all(home, ec);
  SC_ASSERT(!result.has_value());
  SC_ASSERT(result.error().kind == platform::ErrorKind::NotFound);
}

SELFCHECK(kGroup, frame_message_matches_hook_sentinel_format) {
  SC_ASSERT_EQ(common::kovrat::frame_message("alice", "hello world"),
               "--- [INCOMING] message from alice ---\nhello world");
}

}  // namespace

}  // namespace kovrat_checks
