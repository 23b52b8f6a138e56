// Session resume: tells a resumed Claude Code session which of its perches
// are still active, with the stored context of a live agent and a warning
// when a live perch's listener has gone. Everything goes to standard output.
#pragma once

#include <string_view>

namespace vrel::resume {

// Scans the perches that enumerate_perches gives, in listing order, and
// prints a block for each that is alive, not a psyche/spine/touch or worker
// perch, and owned by this Claude Code process (or by none known); bumps the
// project history with Reattach for each live one. Never fails.
void inject_active_perch_context();

// The vrel-active-perch block of `id`: the live wording or the listener one.
void print_active_perch_block(std::string_view id, bool live);

}  // namespace vrel::resume
