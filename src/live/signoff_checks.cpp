/*
 * Checks that signoff advances the agent's commune cursor only when the psyche's ready file
 * exists. Each check holds the module's environment lock for its whole run and keeps a scratch
 * home fixture alive while it writes perch records and reads the cursor back.
 */
#include <filesystem>

#include "common/vrelery.hpp"
#include "live/live_check_fixtures.hpp"
#include "live/signoff.hpp"
#include "selfcheck/check.hpp"

namespace signoff_checks {

namespace {

namespace fs = std::filesystem;
namespace fixtures = live::check_fixtures;
using live::signoff::HasPsyche;
constexpr const char* kGroup = "live::signoff::tests";

selfcheck::ModuleLock& env_lock() { return selfcheck::env_lock("live::signoff"); }

SELFCHECK(kGroup, signoff_result_bumps_cursor_when_psyche_reachable) {
  auto held = selfcheck::hold(env_lock());
  fixtures::ScratchHome scratch;

  const std::string agent = selfcheck::unique_name("signoff-bump");
  const std::string psyche = agent + "-psyche";
  fs::create_directories(common::vrelery::perch_dir(agent));
  fs::create_directories(common::vrelery::perch_dir(psyche));
  selfcheck::write_file(common::vrelery::info_json_path(agent), fixtures::perch_record("x"));
  selfcheck::write_file(common::vrelery::info_json_path(psyche), fixtures::perch_record("y"));
  // The empty ready file is what makes the psyche reachable; signoff_result checks only that it
  // exists.
  selfcheck::write_file(common::vrelery::ready_file(psyche), "");

  (void)live::signoff::signoff_result(agent, HasPsyche::Yes, std::nullopt);
  SC_ASSERT_MSG(fs::exists(common::vrelery::last_commune_epoch_path(agent)),
                "cursor file must exist after signoff with reachable psyche");
  const auto epoch = fixtures::parse_cursor(agent);
  SC_ASSERT_MSG(epoch.has_value(), "cursor must contain parseable i64");
  // A bumped cursor holds unix seconds, so a parsed value must be positive.
  SC_ASSERT_MSG(*epoch > 0, "epoch must be positive unix seconds, got {}", *epoch);
}

SELFCHECK(kGroup, signoff_result_does_not_bump_when_psyche_unreachable) {
  auto held = selfcheck::hold(env_lock());
  fixtures::ScratchHome scratch;

  const std::string agent = selfcheck::unique_name("signoff-nobump");
  fs::create_directories(common::vrelery::perch_dir(agent));
  // No psyche perch or ready file is made, so signoff_result skips both delivery and the cursor
  // bump even though HasPsyche::Yes is passed.
  selfcheck::write_file(common::vrelery::info_json_path(agent), fixtures::perch_record("x"));

  (void)live::signoff::signoff_result(agent, HasPsyche::Yes, std::nullopt);
  SC_ASSERT_MSG(!fs::exists(common::vrelery::last_commune_epoch_path(agent)),
                "cursor MUST NOT be bumped when psyche is unreachable (no delivery happened)");
}

}  // namespace

}  // namespace signoff_checks
