// The poll command's rules: whether this process is a hand-off child, how
// long one wait of the loop may last, and the arguments of a fresh poll run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::poll {

// VREL_HANDOFF_CHILD is set to valid Unicode (the empty value included).
bool is_handoff_child();

// Now + `timeout_ms`, or, when a pulse is pending at `next_epoch` (unix
// seconds), now + the whole seconds until it if that is earlier (now when it
// has passed). Stops the program when the system clock is before 1970.
std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t timeout_ms,
                                                            std::optional<std::int64_t> next_epoch);

// "poll", id, "listen", then "--psyche" when `psyche`, else "--live" when `live`.
std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche);

}  // namespace vrel::poll
