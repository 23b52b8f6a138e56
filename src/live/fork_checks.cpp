/*
 * Self-checks of fork_files_only: each rejection by its error code (same id, missing source
 * context, invalid new or source id, an existing perch for the new id) and the two copies, with
 * and without a memformat. Every check holds the module's environment lock and a ForkTestHome, so
 * the psyche and perch directories are those of a scratch state root for its duration.
 */
#include "common/vrelery.hpp"
#include "live/fork.hpp"
#include "live/live_check_fixtures.hpp"
#include "selfcheck/check.hpp"

namespace fork_checks {

namespace {

namespace fs = std::filesystem;
using live::fork::fork_files_only;
constexpr const char* kGroup = "live::fork::tests";

selfcheck::ModuleLock& env_lock() { return selfcheck::env_lock("live::fork"); }

// A scratch state root in force while it lives.
struct ForkTestHome {
  live::check_fixtures::ScratchHome home;

  // Writes <id>.md (and <id>-memformat.xml when given) in the psyche directory.
  void write_context(std::string_view id, std::string_view md,
                     std::optional<std::string_view> memformat = std::nullopt) const {
    const fs::path dir = common::vrelery::psyche_dir();
    selfcheck::write_file(dir / fmt::format("{}.md", id), md);
    if (memformat) {
      selfcheck::write_file(dir / fmt::format("{}-memformat.xml", id), *memformat);
    }
  }
};

// True only for a failure whose coded text begins with code; a success never matches, so a check
// expecting an error fails when the fork goes through.
bool error_starts_with(const std::expected<void, std::string>& result, std::string_view code) {
  return !result && result.error().starts_with(code);
}

SELFCHECK(kGroup, fork_rejects_same_id) {
  auto held = selfcheck::hold(env_lock());
  ForkTestHome home;
  home.write_context("src6", "ctx");
  auto result = fork_files_only("src6", "src6");
  SC_ASSERT(error_starts_with(result, "INVALID_FORK:"));
}

// Both ids are valid and distinct and no perch exists, but no ghost.md is written, so the first
// step to fail is the context lookup.
SELFCHECK(kGroup, fork_rejects_missing_src) {
  auto held = selfcheck::hold(env_lock());
  ForkTestHome home;
  auto result = fork_files_only("ghost", "new3");
  SC_ASSERT(error_starts_with(result, "NO_CONTEXT:"));
}

SELFCHECK(kGroup, fork_rejects_invalid_new_id) {
  auto held = selfcheck::hold(env_lock());
  ForkTestHome home;
  home.write_context("src5", "ctx");
  // The source id passes its check first, so the invalid "../escape" yields the new-id code rather
  // than the source one.
  auto result = fork_files_only("src5", "../escape");
  SC_ASSERT(error_starts_with(result, "INVALID_NEW_ID:"));
}

SELFCHECK(kGroup, fork_rejects_invalid_src_id) {
  auto held = selfcheck::hold(env_lock());
  ForkTestHome home;
  auto result = fork_files_only("../etc/passwd", "new4");
  SC_ASSERT(error_starts_with(result, "INVALID_SRC:"));
}

SELFCHECK(kGroup, fork_copies_md_and_memformat) {
  auto held = selfcheck::hold(env_lock());
  ForkTestHome home;
  home.write_context("src1", "ctx body\n", "<memformat>x</memformat>");
  auto result = fork_files_only("src1", "new1");
  SC_ASSERT(result.has_value());
  const fs::path dir = common::vrelery::psyche_dir();
  SC_ASSERT_EQ(selfcheck::read_file(dir / "new1.md"), "ctx body\n");
  SC_ASSERT(fs::exists(dir / "new1-memformat.xml"));
}

SELFCHECK(kGroup, fork_rejects_existing_new_perch) {
  auto held = selfcheck::hold(env_lock());
  ForkTestHome home;
  home.write_context("src7", "ctx");
  const fs::path perch = common::vrelery::perch_dir("taken");
  // Only the perch's info.json counts as a collision; the bare directory would not, so the record
  // is written too.
  fs::create_directories(perch);
  selfcheck::write_file(perch / "info.json", "{}");
  auto result = fork_files_only("src7", "taken");
  SC_ASSERT(error_starts_with(result, "COLLISION:"));
}

SELFCHECK(kGroup, fork_copies_md_only_when_memformat_missing) {
  auto held = selfcheck::hold(env_lock());
  ForkTestHome home;
  home.write_context("src2", "ctx\n");
  auto result = fork_files_only("src2", "new2");
  SC_ASSERT(result.has_value());
  const fs::path dir = common::vrelery::psyche_dir();
  SC_ASSERT(fs::exists(dir / "new2.md"));
  // With no source memformat the fork removes any memformat of the new id, so none is left
  // afterward.
  SC_ASSERT(!fs::exists(dir / "new2-memformat.xml"));
}

}  // namespace

}  // namespace fork_checks
