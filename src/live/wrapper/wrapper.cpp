#include "live/wrapper/wrapper.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"

namespace live::wrapper {

namespace {

// The whole file as UTF-8 text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !common::text::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::uint64_t select_pulse_period(PsycheWrapperState& state) {
  auto override_secs = std::exchange(state.pulse_override, std::nullopt);
  return override_secs ? *override_secs : state.period;
}

std::string build_passive_ctx(const PsycheWrapperState& state) {
  auto path = common::vrelery::pulses_dir() / (state.self_id + ".json");
  auto text = read_text(path);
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
  return fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n",
                     lines, common::text::path_text(path));
}

}  // namespace live::wrapper
