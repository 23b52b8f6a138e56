/*
 * Runs cleanup_session against fixture perches and checks which files survive: a psyche perch of
 * the session is kept whole, perches of other sessions are not touched, a working perch's
 * directory is removed, and a listener perch loses its ready file but keeps info.json. Each check
 * holds the module lock returned by env_lock and names VREL_SESSION_ID to its ScratchStateRoot
 * before writing any perch.
 */
#include <filesystem>
#include <string>

#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "selfcheck/check.hpp"
#include "vrel/cleanup.hpp"
#include "vrel/perch_fixture_checks.hpp"

namespace cleanup_checks {

namespace {

namespace fs = std::filesystem;
namespace vrelery = common::vrelery;
using common::types::PerchState;
constexpr const char* kGroup = "vrel::cleanup::tests";

selfcheck::ModuleLock& env_lock() { return selfcheck::env_lock("vrel::cleanup"); }

// A fixture record and its empty ready file.
void write_test_perch(std::string_view id, std::string_view session_id, PerchState state) {
  vrel::checks::write_test_info(id, session_id, state);
  vrel::checks::write_test_ready(id);
}

SELFCHECK(kGroup, cleanup_skips_psyche_perch_with_matching_session_id) {
  vrel::checks::ScratchStateRoot env(env_lock(), "VREL_SESSION_ID");
  // The id is passed explicitly, so cleanup_session never falls back to VREL_SESSION_ID or to a
  // freshly generated id.
  const std::string session = "14619600-d2e1-40e7-aecb-833ff781dafb";
  write_test_perch("alpha-psyche", session, PerchState::Psyche);
  vrel::cleanup::cleanup_session(session);
  SC_ASSERT_MSG(fs::exists(vrelery::ready_file("alpha-psyche")),
                "Psyche perch ready file was removed despite state=Psyche");
  SC_ASSERT_MSG(fs::exists(vrelery::info_json_path("alpha-psyche")),
                "Psyche perch info.json was removed despite state=Psyche");
}

SELFCHECK(kGroup, cleanup_does_not_touch_non_matching_psyche_or_listener) {
  vrel::checks::ScratchStateRoot env(env_lock(), "VREL_SESSION_ID");
  write_test_perch("alpha-psyche", "sess-A", PerchState::Psyche);
  write_test_perch("other-listener", "sess-B", PerchState::Listener);
  // "sess-Z" appears in neither record, so cleanup skips both perches at the session match, before
  // their state is read.
  vrel::cleanup::cleanup_session("sess-Z");
  SC_ASSERT_MSG(fs::exists(vrelery::ready_file("alpha-psyche")),
                "assertion failed: vrelery::ready_file(\"alpha-psyche\").exists()");
  SC_ASSERT_MSG(fs::exists(vrelery::ready_file("other-listener")),
                "assertion failed: vrelery::ready_file(\"other-listener\").exists()");
}

SELFCHECK(kGroup, cleanup_still_removes_working_perch_with_matching_session_id) {
  vrel::checks::ScratchStateRoot env(env_lock(), "VREL_SESSION_ID");
  write_test_perch("worker", "sess-working-1", PerchState::Working);
  // A Working record that parses takes the remove_perch branch, so the whole directory must go,
  // not only its ready file.
  vrel::cleanup::cleanup_session("sess-working-1");
  SC_ASSERT_MSG(!fs::exists(vrelery::perch_dir("worker")), "Working perch dir should have been removed");
}

SELFCHECK(kGroup, cleanup_still_soft_stops_listener_perch_with_matching_session_id) {
  vrel::checks::ScratchStateRoot env(env_lock(), "VREL_SESSION_ID");
  write_test_perch("listener", "sess-listener-1", PerchState::Listener);
  // Listener is neither Psyche nor Working, so the perch is soft-stopped rather than removed.
  vrel::cleanup::cleanup_session("sess-listener-1");
  SC_ASSERT_MSG(!fs::exists(vrelery::ready_file("listener")),
                "Listener perch ready file should have been removed");
  SC_ASSERT_MSG(fs::exists(vrelery::info_json_path("listener")),
                "Listener perch info.json should have been preserved (soft-stop)");
}

}  // namespace

}  // namespace cleanup_checks
