/*
 * Checks write_more_done_sentinel for perch "alpha": five cases each leave out one condition (info
 * record, Live state, session id, psyche ready file, unset guard) and expect no marker, and one
 * supplies all and expects an empty marker. Every check builds a ScratchStateRoot under the
 * module's env lock, handing it VREL_ECHO_COMMUNE, before touching any state.
 */
#include <filesystem>
#include <string>

#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"
#include "vrel/hook_idle.hpp"
#include "vrel/perch_fixture_checks.hpp"

namespace hook_idle_checks {

namespace {

namespace fs = std::filesystem;
namespace vrelery = common::vrelery;
using common::types::PerchState;
using vrel::hook_idle::write_more_done_sentinel;
constexpr const char* kGroup = "vrel::hook_idle::tests";

// One lock shared by every check here, held for each check's whole body through its
// ScratchStateRoot.
selfcheck::ModuleLock& env_lock() { return selfcheck::env_lock("vrel::hook_idle"); }

using vrel::checks::write_test_info;
using vrel::checks::write_test_ready;

// Where the function writes the marker for "alpha": the perch directory of "alpha-psyche".
fs::path sentinel() { return vrelery::perch_dir("alpha-psyche") / ".more-done"; }

SELFCHECK(kGroup, no_sentinel_when_info_missing) {
  vrel::checks::ScratchStateRoot env(env_lock(), "VREL_ECHO_COMMUNE");
  write_more_done_sentinel("alpha");
  SC_ASSERT_MSG(!fs::exists(sentinel()), "missing info.json must not panic nor create sentinel");
}

SELFCHECK(kGroup, no_sentinel_when_perch_not_live) {
  vrel::checks::ScratchStateRoot env(env_lock(), "VREL_ECHO_COMMUNE");
  // Listener stands for any state other than Live; the ready file exists, so only the state
  // differs.
  write_test_info("alpha", "sess-uuid-1", PerchState::Listener);
  write_test_ready("alpha-psyche");
  write_more_done_sentinel("alpha");
  SC_ASSERT_MSG(!fs::exists(sentinel()), "non-Live perch must not produce sentinel");
}

SELFCHECK(kGroup, no_sentinel_when_session_id_empty) {
  vrel::checks::ScratchStateRoot env(env_lock(), "VREL_ECHO_COMMUNE");
  write_test_info("alpha", "", PerchState::Live);
  write_test_ready("alpha-psyche");
  write_more_done_sentinel("alpha");
  SC_ASSERT_MSG(!fs::exists(sentinel()), "empty session_id must skip sentinel (legacy safety)");
}

SELFCHECK(kGroup, no_sentinel_when_psyche_ready_absent) {
  vrel::checks::ScratchStateRoot env(env_lock(), "VREL_ECHO_COMMUNE");
  write_test_info("alpha", "sess-uuid-1", PerchState::Live);
  // No write_test_ready call, so the psyche ready file is the only missing condition.
  write_more_done_sentinel("alpha");
  SC_ASSERT_MSG(!fs::exists(sentinel()), "missing Psyche ready must skip sentinel");
}

SELFCHECK(kGroup, no_sentinel_when_vrel_echo_commune_guard_set) {
  vrel::checks::ScratchStateRoot env(env_lock(), "VREL_ECHO_COMMUNE");
  // Set after the scratch root is made and with every other condition met, so the guard alone
  // stops the write.
  platform::env::set("VREL_ECHO_COMMUNE", "1");
  write_test_info("alpha", "sess-uuid-1", PerchState::Live);
  write_test_ready("alpha-psyche");
  write_more_done_sentinel("alpha");
  SC_ASSERT_MSG(!fs::exists(sentinel()), "guard must skip sentinel write (D-04)");
}

SELFCHECK(kGroup, sentinel_created_for_live_with_psyche_ready) {
  vrel::checks::ScratchStateRoot env(env_lock(), "VREL_ECHO_COMMUNE");
  write_test_info("alpha", "sess-uuid-1", PerchState::Live);
  write_test_ready("alpha-psyche");
  write_more_done_sentinel("alpha");
  SC_ASSERT_MSG(fs::exists(sentinel()), "sentinel must be created");
  // The marker must carry no content.
  SC_ASSERT_EQ_MSG(fs::file_size(sentinel()), std::uintmax_t{0}, "sentinel must be zero bytes per D-02");
}

}  // namespace

}  // namespace hook_idle_checks
