// Session cleanup: stops or removes every perch a finished session left
// behind, psyche perches apart, with a status line per perch on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vrel::cleanup {

// The session: `session_id`, else VREL_SESSION_ID, else a fresh id that
// matches nothing. Removes .session-cache first, always. Working perches and
// perches whose record does not parse are removed whole (after their process
// is ended: never the own process, nor one started after the record was
// written); other perches are soft-stopped. The pid, state and match come
// from one read of the record; before the kill the record is read again,
// and a perch it no longer gives to the session is left alone (no status
// line). From that read through the removal or soft stop the record's
// writers wait (lock_atomic_writes): a record written meanwhile by another
// session is never reported written and then removed. The cleanup's waits
// for a writer's turn to end share one bound, kWriterWait from its start;
// past it, a perch's lock is tried once without a wait: a perch whose writer
// still keeps its turn is left as it is, with a line on standard error
// naming it, and one no writer holds is cleaned. A perch that is a link is
// removed as a link (or soft-stopped through it), its writers not held off:
// nothing is made in the directory it names. Reports nothing else, ignores
// failures.
void cleanup_session(std::optional<std::string_view> session_id);

// How long the cleanup waits in all for writers of its perches' records to
// finish their turns; a perch whose writer is still at it then is left for a
// later cleanup.
inline constexpr std::chrono::seconds kWriterWait{3};

// How the cleanup ends a perch's process: kill_process, or a test's stand-in.
using EndProcess = std::function<void(std::uint32_t pid)>;
// cleanup_session ending processes through `end_process`.
void cleanup_session(std::optional<std::string_view> session_id, const EndProcess& end_process);

// ESC[36m, icon, a blank, text, ESC[0m and a line break to standard error.
void print_status_line(std::string_view icon, std::string_view text);

}  // namespace vrel::cleanup
