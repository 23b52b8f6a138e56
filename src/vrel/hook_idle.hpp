// The idle hook's sentinel: the zero-byte .more-done in a live agent's psyche
// perch, read by the echo-fire decision.
#pragma once

#include <string_view>

namespace vrel::hook_idle {

// Writes <vrelery>/<perch_id>-psyche/.more-done (empty, truncating) when
// VREL_ECHO_COMMUNE is unset or empty, the perch's record is live with a
// session id, and the psyche perch is ready. An id that is not one path
// component does nothing. Failures are ignored.
void write_more_done_sentinel(std::string_view perch_id);

}  // namespace vrel::hook_idle
