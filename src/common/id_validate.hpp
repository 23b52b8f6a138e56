// The agent-id rule: 1 to 64 ASCII letters, digits, '-' or '_'.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace common::id_validate {

struct InvalidAgentId {
  std::string id;
  // "invalid agent_id '{}': must match [A-Za-z0-9_-]{1,64}"
  std::string display() const;
};

std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id);

}  // namespace common::id_validate
