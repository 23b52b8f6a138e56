/*
 * Self-checks of live::context: strip_pulse_log on text without a pulse log, with one after a
 * blank line and with one right after the section before it, and amend_signoff_result leaving a
 * commune cursor behind after it rewrites <id>.md. The amendment check holds the module's
 * environment lock and a scratch home, so what it writes stays under a scratch state root.
 */
#include <filesystem>

#include "common/vrelery.hpp"
#include "live/context.hpp"
#include "live/live_check_fixtures.hpp"
#include "selfcheck/check.hpp"

namespace context_checks {

namespace {

namespace fs = std::filesystem;
using live::context::strip_pulse_log;
namespace fixtures = live::check_fixtures;

constexpr const char* kStripGroup = "live::context::strip_tests";
constexpr const char* kGroup = "live::context::tests";

// One lock for this module's checks that change the environment or state root; the amendment check
// holds it for its whole body.
selfcheck::ModuleLock& env_lock() { return selfcheck::env_lock("live::context"); }

SELFCHECK(kStripGroup, strip_pulse_log_noop_when_absent) {
  const std::string input = "## Status\nrunning\n";
  SC_ASSERT_EQ(strip_pulse_log(input), input);
}

// The blank line before the heading is trailing white space of the kept part, so it goes and one
// line feed ends "running".
SELFCHECK(kStripGroup, strip_pulse_log_drops_trailing_section) {
  SC_ASSERT_EQ(strip_pulse_log("## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n"),
               "## Status\nrunning\n");
}

SELFCHECK(kStripGroup, strip_pulse_log_handles_immediate_heading) {
  SC_ASSERT_EQ(strip_pulse_log("## Status\nrunning\n## Pulse Log (gen1)\n"), "## Status\nrunning\n");
}

// Renders the result for a failure message: "Ok(...)" with the outcome's debug text, or "Err(...)"
// with the error quoted.
std::string result_text(const std::expected<live::context::AmendSignoffOutcome, std::string>& result) {
  return result ? fmt::format("Ok({})", debug_text(*result))
                : fmt::format("Err({})", common::text::quoted(result.error()));
}

SELFCHECK(kGroup, amend_signoff_result_bumps_cursor_after_write) {
  auto held = selfcheck::hold(env_lock());
  fixtures::ScratchHome scratch;
  const std::string id = selfcheck::unique_name("amend-bump");
  // A perch directory and a baseline <id>.md are made first, since the amendment reads <id>.md as
  // load_psyche_context does and refuses without it.
  fs::create_directories(common::vrelery::perch_dir(id));
  selfcheck::write_file(common::vrelery::psyche_dir() / (id + ".md"),
                        "# baseline context\nprior state\n");

  auto result = live::context::amend_signoff_result(id, "post-signoff note");
  SC_ASSERT_MSG(result.has_value(), "amend_signoff_result should succeed: {}", result_text(result));
  SC_ASSERT_MSG(fs::exists(common::vrelery::last_commune_epoch_path(id)), "cursor file must exist after amend-signoff rewrite");
  // parse_cursor gives nothing for an unreadable or non-numeric file, so this tells a garbled
  // cursor apart from a wrong value.
  const auto epoch = fixtures::parse_cursor(id);
  SC_ASSERT_MSG(epoch.has_value(), "cursor must contain parseable i64");
  SC_ASSERT_MSG(*epoch > 0, "epoch must be positive unix seconds, got {}", *epoch);
}

}  // namespace

}  // namespace context_checks
