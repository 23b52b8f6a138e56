// The signoff of a live agent: a notice to its psyche, then the end of the
// perch's process and a soft stop of the perch.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace live::signoff {

// Whether the agent has a psyche to notify.
enum class HasPsyche { No, Yes };

struct SignoffOutcome {
  bool stopped = true;
  bool has_psyche = false;
};
std::string debug_text(const SignoffOutcome& outcome);

// With a psyche whose ready file exists, sends "INIT_SIGNOFF ({time stamp}):
// Signoff initiated by Self" (with "\n\nFINAL COMMUNE:\n{final message}" when
// one is given) and bumps the agent's commune cursor; then ends the process
// of the agent's perch record (never the own one, nor one started after the
// record was written: perch_process) and soft-stops the perch.
// Refuses an invalid id and a final message that is not UTF-8, before anything.
std::expected<SignoffOutcome, std::string> signoff_result(std::string_view id, HasPsyche has_psyche,
                                                          std::optional<std::string_view> final_message);

}  // namespace live::signoff
