// A communal update from a live agent to its psyche perch "<id>-psyche".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace live::commune {

// The psyche perch id, and true when the live path was taken (false: the
// text went to the psyche's spool).
using CommuneOutcome = std::pair<std::string, bool>;

// Sends "COMMUNE ({time stamp}): {trimmed body}" to the psyche: live when its
// ready file exists and it is online (or its parent is), else into its spool
// when it has an info.json; then bumps the agent's commune cursor and its
// project history entry. Refuses a body that is not UTF-8, an empty body, an
// invalid id and a psyche without a perch ("NO_PERCH:").
std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id,
                                                          std::string_view body);

}  // namespace live::commune
