/*
 * Checks ids against the agent-id rule and the path-component rule, and words the error text for
 * each.
 */
#include "common/id_validate.hpp"

#include <fmt/format.h>

namespace common::id_validate {

std::string InvalidAgentId::display() const {
  return fmt::format("invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,64}}", id);
}

std::expected<void, InvalidAgentId> validate_agent_id(std::string_view id) {
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  // The length is checked first, so an id of 65 allowed characters fails without a scan.
  if (id.empty() || id.size() > 64) {
    return std::unexpected(InvalidAgentId{std::string(id)});
  }
  for (char c : id) {
    if (!allowed(c)) {
      return std::unexpected(InvalidAgentId{std::string(id)});
    }
  }
  return {};
}

bool is_plain_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") {
    return false;
  }
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end at it and the
  // search would look only for the two slashes.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string invalid_perch_id_text(std::string_view id) {
  return fmt::format("invalid perch id '{}': must be one path component", id);
}

}  // namespace common::id_validate
