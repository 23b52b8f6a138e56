// Forking a live agent's stored context to a new agent id (the file half of
// `live fork`; the start of the new agent is the command's).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace live::fork {

// Copies <src>.md (required) and <src>-memformat.xml (when present) in the
// psyche directory to the new id, and removes the new id's memformat when the
// source has none. The error is a coded text: "INVALID_SRC:",
// "INVALID_NEW_ID:", "INVALID_FORK:", "COLLISION:", "NO_CONTEXT:" or
// "COPY_FAILED:", checked in that order.
std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id);

}  // namespace live::fork
