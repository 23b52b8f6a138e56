/*
 * Self-check of commune_result on its offline spool path. It holds the module's env lock and
 * restores the working directory afterwards, then makes a scratch home the current directory.
 * There it creates perches for a fresh agent and its psyche, the psyche holding only an info.json.
 * It checks that the call succeeds, writes a cursor of positive seconds, and creates a
 * project-local LIVE_AGENT_IDS.json holding just this agent.
 */
#include <filesystem>

#include "common/agent_ids.hpp"
#include "common/vrelery.hpp"
#include "live/commune.hpp"
#include "live/live_check_fixtures.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"

namespace commune_checks {

namespace {

namespace fs = std::filesystem;
namespace fixtures = live::check_fixtures;
constexpr const char* kGroup = "live::commune::tests";

selfcheck::ModuleLock& env_lock() { return selfcheck::env_lock("live::commune"); }

SELFCHECK(kGroup, commune_result_bumps_cursor_on_offline_spool) {
  // The current directory is process-wide, so checks of this module that change it run one at a
  // time.
  auto held = selfcheck::hold(env_lock());
  selfcheck::CwdGuard cwd;
  fixtures::ScratchHome scratch;
  SC_ASSERT(platform::env::set_current_dir(scratch.path()).has_value());

  const std::string agent = selfcheck::unique_name("commune-bump-spool");
  const std::string psyche = agent + "-psyche";
  fs::create_directories(common::vrelery::perch_dir(agent));
  fs::create_directories(common::vrelery::perch_dir(psyche));
  // With no ready file the live branch is not taken, and the info.json sends the text to the
  // spool.
  selfcheck::write_file(common::vrelery::info_json_path(psyche), fixtures::perch_record("x"));

  auto result = live::commune::commune_result(agent, "hello test body");
  SC_ASSERT_MSG(result.has_value(), "commune_result should succeed on offline spool path");
  SC_ASSERT_MSG(fs::exists(common::vrelery::last_commune_epoch_path(agent)),
                "cursor file must exist after spool delivery");
  const auto epoch = fixtures::parse_cursor(agent);
  SC_ASSERT_MSG(epoch.has_value(), "cursor must contain parseable i64");
  SC_ASSERT_MSG(*epoch >= 1, "epoch must be positive unix seconds, got {}", *epoch);

  // Relative to the scratch home, the current directory set above.
  const fs::path history = scratch.path() / ".claude" / "LIVE_AGENT_IDS.json";
  SC_ASSERT_MSG(fs::exists(history),
                "project-local LIVE_AGENT_IDS.json must be created by commune spool bump");
  const auto state = common::agent_ids::read_from(history);
  SC_ASSERT_EQ(state.version, 2u);
  SC_ASSERT_EQ(state.ids.size(), 1u);
  SC_ASSERT_EQ(state.ids[0].id, agent);
  SC_ASSERT_MSG(state.ids[0].last_active.ends_with("Z"), "last_active must be ISO-8601 UTC, got {}",
                state.ids[0].last_active);
  // A Commune event sets last_active but leaves last_used untouched.
  SC_ASSERT_MSG(state.last_used.empty(), "Commune event must NOT update last_used (D2)");
}

}  // namespace

}  // namespace commune_checks
