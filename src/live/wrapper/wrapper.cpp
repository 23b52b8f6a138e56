/*
 * Chooses the next pulse period, and builds the passive-context block that lists an agent's pulses
 * still to come.
 */
#include "live/wrapper/wrapper.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/alarm_cache.hpp"
#include "common/id_validate.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"
#include "platform/files.hpp"

namespace live::wrapper {

std::uint64_t select_pulse_period(PsycheWrapperState& state) {
  // exchange clears the override as it reads it, so an override applies to one pulse only and
  // later calls fall back to the period.
  auto override_secs = std::exchange(state.pulse_override, std::nullopt);
  return override_secs ? *override_secs : state.period;
}

std::string build_passive_ctx(const PsycheWrapperState& state) {
  // An id that is not one plain path component yields no context, so it cannot lead the read
  // outside the pulses directory.
  if (!common::id_validate::is_plain_component(state.self_id)) {
    return {};
  }
  auto path = common::vrelery::pulses_dir() / (state.self_id + ".json");
  auto text = platform::files::read_regular_text(path, common::alarm_cache::kMaxBytes,
                                                 platform::files::FinalLink::Follow);
  if (!text) {
    return {};
  }
  const std::int64_t now = common::time::unix_now();
  std::string lines;
  for (const auto& entry : common::alarm_cache::parse(*text)) {
    // Only entries strictly after now are listed; a pulse due this very second is dropped.
    if (entry.epoch > now) {
      lines += fmt::format("  epoch {}: {}\n", entry.epoch, common::text::quoted(entry.message));
    }
  }
  // No block is built when no pulse is outstanding, including when the file parses to no entries.
  if (lines.empty()) {
    return {};
  }
  return fmt::format(
      "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n",
      lines, common::text::path_text(path));
}

}  // namespace live::wrapper
