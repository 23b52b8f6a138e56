/*
 * Carries out an agent's signoff in a fixed order. It first checks the id and the final message.
 * Then, when a psyche is declared and its ready file exists, it delivers a signoff notice to that
 * psyche and bumps the agent's commune cursor. Finally it kills the process named in the perch
 * record and soft-stops the perch. A call that passes the checks returns stopped set to true, with
 * has_psyche matching the argument.
 */
#include "live/signoff.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/deliver.hpp"
#include "common/id_validate.hpp"
#include "common/protocol.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"

namespace live::signoff {

std::string debug_text(const SignoffOutcome& outcome) {
  return fmt::format("SignoffOutcome {{ stopped: {}, has_psyche: {} }}", outcome.stopped,
                     outcome.has_psyche);
}

std::expected<SignoffOutcome, std::string> signoff_result(std::string_view id, HasPsyche has_psyche,
                                                          std::optional<std::string_view> final_message) {
  if (auto valid = common::id_validate::validate_agent_id(id); !valid) {
    return std::unexpected(valid.error().display());
  }
  // The wire and the spool carry UTF-8 alone: such a notice would be dropped.
  if (final_message) {
    if (auto bad = common::protocol::utf8_error(*final_message)) {
      return std::unexpected(fmt::format("final message is not valid UTF-8: {}", *bad));
    }
  }
  if (has_psyche == HasPsyche::Yes) {
    const std::string psyche = fmt::format("{}-psyche", id);
    std::error_code ec;
    // The cursor is bumped only inside this branch. A psyche with no ready file, or one whose
    // check errors (exists then reports false), leaves the cursor untouched.
    if (std::filesystem::exists(common::vrelery::ready_file(psyche), ec)) {
      std::string notice = fmt::format("INIT_SIGNOFF ({}): Signoff initiated by Self",
                                       common::time::current_pt_timestamp());
      if (final_message) {
        notice += "\n\nFINAL COMMUNE:\n";
        notice += *final_message;
      }
      try {
        common::deliver::deliver_no_reply(psyche, notice);
      } catch (...) {
        // A failed notice never stops the signoff.
      }
      // Runs whether or not the delivery above threw.
      common::vrelery::bump_commune_cursor(id);
    }
  }
  const auto perch = common::vrelery::perch_dir(id);
  if (auto record = common::vrelery::read_record(perch / "info.json")) {
    // Only a process the record yields is killed; a missing or unreadable record goes straight to
    // the soft stop.
    if (auto pid = common::vrelery::perch_process(*record)) {
      common::vrelery::kill_process(*pid);
    }
  }
  common::vrelery::soft_stop_perch(perch);
  return SignoffOutcome{true, has_psyche == HasPsyche::Yes};
}

}  // namespace live::signoff
