// Fixture helpers shared by the self-checks of the live modules.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "selfcheck/check.hpp"

namespace live::check_fixtures {

using ScratchHome = selfcheck::ScratchHome;

// The perch record the commune and signoff checks give their perches.
inline std::string perch_record(std::string_view session_id) {
  return std::string(R"({"vrel_id":"test","pid":0,"parent_pid":0,"mode":"listen","session_id":")") +
         std::string(session_id) + "\"}";
}

// The cursor file's trimmed text as a signed 64-bit number; nothing when it
// does not parse (or cannot be read).
inline std::optional<std::int64_t> parse_cursor(std::string_view id) {
  const std::string content =
      platform::files::read(common::vrelery::last_commune_epoch_path(id)).value_or(std::string());
  const std::string_view trimmed = common::text::trim(content);
  std::int64_t value = 0;
  auto [end, err] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || err != std::errc() || end != trimmed.data() + trimmed.size()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace live::check_fixtures
