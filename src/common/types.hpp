// The perch record (info.json) with its state and pid forms.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace common::types {

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// "listener", "capsule", ... as in JSON.
std::string_view json_name(PerchState state);
// "Listener", "Capsule", ... as diagnostics show it.
std::string debug_text(PerchState state);

// A process id, or a text ("BUSY" once the perch's listener is dropped).
using PidValue = std::variant<std::uint32_t, std::string>;
std::string debug_text(const PidValue& pid);

struct InfoJson {
  std::string vrel_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;

  // A new record started now (current_pt_timestamp), with a numeric pid.
  static InfoJson create(std::string vrel_id, std::string mode, std::uint32_t pid,
                         std::string session_id, PerchState state,
                         std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

  // The compact JSON text, keys in field order, absent fields left out.
  std::string to_json() const;
  // Reads a record from a JSON object (or the ten-element array form); the
  // error names the offending field or value.
  static std::expected<InfoJson, std::string> from_json(std::string_view text);

  bool operator==(const InfoJson&) const = default;
};

// The path as text with every backslash turned into a forward slash.
std::string forward_slash_path(const std::filesystem::path& path);

}  // namespace common::types
