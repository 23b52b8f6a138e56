// The id rules: the agent-id rule (1 to 64 ASCII letters, digits, '-' or
// '_'), and the path-component rule that every id joined into a path obeys.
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

// An id (perch, agent or session id) that names a file or directory must be
// one plain path component: not empty, ".", "..", and free of '/', '\\' and
// NUL. A function that joins an id into a path checks it before forming any.
bool is_plain_component(std::string_view id);
// "invalid perch id '{}': must be one path component"
std::string invalid_perch_id_text(std::string_view id);

}  // namespace common::id_validate
