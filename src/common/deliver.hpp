// Best-effort delivery to a perch: the registered listener over loopback TCP
// first, the perch's spool on any failure. Nothing is reported to the caller.
#pragma once

#include <chrono>
#include <string_view>

namespace common::deliver {

// The limit of the connection attempt to a registered listener.
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
// The limit of writing the whole frame once connected, and of the
// acknowledgement of its first bytes by the listener's system: a listener
// that stops reading cannot hold the sender.
inline constexpr std::chrono::milliseconds kSendTimeout{2000};
// For a frame written while the listener's release began: the longest wait
// for the listener to close the connection (the frame taken) or reset it
// (not taken). Past it the frame counts as taken.
inline constexpr std::chrono::milliseconds kTakenWait{2000};

// Sends one frame to the target's registered address; on a missing or
// unparsable address, a failed connection or a failed send (its deadline
// passed included), stores the message with spool_message in vrelery_dir(),
// trying a failed store once more; a message still not stored is named with
// its target in a line on standard error. The target's gate (gate.hpp),
// looked at before the connect, sends a message for a listener whose release
// has begun to the spool, and keeps a frame written as the release begins
// from being lost: the sender then waits for the listener's end of the
// connection, and stores the message itself when the listener did not keep
// it. A listener without a gate is sent to as always. Every wait of a call
// is bounded: the connection and send limits and kTakenWait; a busy timeout
// for the removal of a dead target's row; and for each of the two tries of
// the store, a busy timeout for a new spool's switch to WAL, one for the
// insert and one wait for the marker's turn (spool::kMarkerWait, past which
// the stored message goes without its marker).
// A failed connection whose recorded process is dead removes the target's
// registry row. A target id that is not one path component, or a sender or
// body that is not valid UTF-8 (the listener would refuse it and the spool
// cannot store it), is dropped: nothing is sent or stored.
void deliver(std::string_view target, std::string_view from, std::string_view body);
// deliver under a second name.
void deliver_from(std::string_view target, std::string_view from, std::string_view body);
// deliver with no sender: no reply-to line, an empty from_id.
void deliver_no_reply(std::string_view target, std::string_view body);

}  // namespace common::deliver
