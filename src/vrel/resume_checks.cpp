/*
 * Self-checks for the resume scan. Each check builds a scratch home that is also the working
 * directory, writes one perch record owned by the current ancestor, runs
 * inject_active_perch_context, and inspects LIVE_AGENT_IDS.json under the scratch home. A non-live
 * perch must leave that file uncreated. A live perch must create it with version 2, its id among
 * the entries, and last_used left empty.
 */
#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"
#include "vrel/resume.hpp"

namespace resume_checks {

namespace {

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
// This group name places both checks in the vrel::resume row of the check table, which expects
// exactly two.
constexpr const char* kGroup = "vrel::resume::tests";

selfcheck::ModuleLock& env_lock() { return selfcheck::env_lock("vrel::resume"); }

// The frame of both checks: the module lock, ZYK_HOME and the current
// directory noted, a scratch directory as both. Released in reverse order:
// the directory changed back, the scratch removed, ZYK_HOME put back.
struct ScratchHome {
  // The lock is taken first, so no other check of this module changes the environment or the
  // directory while the home and cwd are set up.
  selfcheck::Held held = selfcheck::hold(env_lock());
  selfcheck::ScratchHome home;
  selfcheck::CwdGuard cwd;

  ScratchHome() {
    // The cwd guard has already noted the old directory by the time this runs, so this move into
    // the scratch is undone on destruction.
    if (auto moved = platform::env::set_current_dir(home.path()); !moved) {
      SC_FAIL("set_current_dir: {}", moved.error().message);
    }
  }
};

std::string resume_test_name(std::string_view base) { return selfcheck::unique_name(base); }

// <vrelery>/<id>/inbox and <vrelery>/<id>/info.json of a record owned by the
// Claude ancestor, as the session would have left it.
void write_perch(const std::string& id, PerchState state, std::optional<std::string> cwd) {
  const fs::path perch = common::vrelery::vrelery_dir() / id;
  std::error_code ec;
  fs::create_directories(perch / "inbox", ec);
  if (ec) {
    SC_FAIL("create_dir_all: {}", ec.message());
  }
  // The record carries this process's pid, which is alive, and claude_ancestor_pid as its parent,
  // so both the pid filter and the ownership filter of the scan let it through; only the state
  // decides the outcome.
  auto info = InfoJson::create(id, "listen", platform::process::current_pid(), "test-session", state,
                               common::vrelery::claude_ancestor_pid(), std::move(cwd));
  selfcheck::write_file(perch / "info.json", info.to_json());
}

SELFCHECK(kGroup, inject_active_perch_context_skips_non_live) {
  ScratchHome home;
  const std::string id = resume_test_name("non-live");
  // Listener state passes every filter and prints a listener block, but only live perches bump the
  // history, so the file must stay absent.
  write_perch(id, PerchState::Listener, std::nullopt);
  const fs::path project_path = home.home.path() / ".claude" / "LIVE_AGENT_IDS.json";
  SC_ASSERT_MSG(!fs::exists(project_path), "assertion failed: !project_path.exists()");

  vrel::resume::inject_active_perch_context();

  SC_ASSERT_MSG(!fs::exists(project_path), "no live perch matched, project-local file must not be created");
}

SELFCHECK(kGroup, inject_active_perch_context_bumps_live_perch) {
  ScratchHome home;
  const std::string id = resume_test_name("reattach-bump");
  // The record's cwd and the process's current directory are both the scratch home, which is where
  // the check then expects the project-local file.
  write_perch(id, PerchState::Live, common::text::path_text(home.home.path()));
  selfcheck::write_file(common::vrelery::vrelery_dir() / id / "ready", "");
  const fs::path project_path = home.home.path() / ".claude" / "LIVE_AGENT_IDS.json";
  SC_ASSERT_MSG(!fs::exists(project_path), "assertion failed: !project_path.exists()");

  vrel::resume::inject_active_perch_context();

  SC_ASSERT_MSG(fs::exists(project_path), "expected project-local file to be created");
  auto parsed = common::json::parse(selfcheck::read_file(project_path));
  if (!parsed) {
    SC_FAIL("project file does not parse: {}", parsed.error());
  }
  const auto& doc = parsed->value;
  // Compared through dump, so a version stored as anything other than the number 2, such as the
  // text "2", fails.
  SC_ASSERT_EQ(doc.value("version", common::json::Json()).dump(), "2");
  if (!doc.contains("ids") || !doc["ids"].is_array()) {
    SC_FAIL("ids is not an array: {}", doc.dump());
  }
  const auto& ids = doc["ids"];
  bool found = false;
  for (const auto& entry : ids) {
    // Any object entry whose id equals ours counts; other entries and their order are not checked.
    found = found || (entry.is_object() && entry.value("id", common::json::Json()) == id);
  }
  SC_ASSERT_MSG(found, "expected our id in entries; ids={}", ids.dump());
  SC_ASSERT_MSG(doc.value("last_used", common::json::Json()) == "", "ReAttach must NOT flip last_used");
}

}  // namespace

}  // namespace resume_checks
