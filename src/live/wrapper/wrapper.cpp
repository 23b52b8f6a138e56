#include "live/wrapper/wrapper.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"
#include "platform/files.hpp"

namespace live::wrapper {

std::uint64_t select_pulse_period(PsycheWrapperState& state) {
  auto override_secs = std::exchange(state.pulse_override, std::nullopt);
  return override_secs ? *override_secs : state.period;
}

std::string build_passive_ctx(const PsycheWrapperState& state) {
  auto path = common::vrelery::pulses_dir() / (state.self_id + ".json");
  auto text = platform::files::read_text(path);
  if (!text) {
    return {};
  }
  auto parsed = common::json::parse(*text);
  if (!parsed || !parsed->value.is_array() || parsed->value.empty()) {
    return {};
  }
  std::int64_t now = common::time::unix_now();
  std::string lines;
  for (const auto& element : parsed->value) {
    if (!element.is_object()) {
      continue;
    }
    auto epoch_at = element.find("epoch");
    auto message_at = element.find("message");
    if (epoch_at == element.end() || message_at == element.end() || !message_at->is_string()) {
      continue;
    }
    auto epoch = common::json::as_i64(*epoch_at);
    if (!epoch || *epoch <= now) {
      continue;
    }
    lines += fmt::format("  epoch {}: {}\n", *epoch,
                         common::text::quoted(message_at->get_ref<const std::string&>()));
  }
  if (lines.empty()) {
    return {};
  }
  return fmt::format(
      "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n",
      lines, common::text::path_text(path));
}

}  // namespace live::wrapper
