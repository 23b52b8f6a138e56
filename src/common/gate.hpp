// The listener's gate: a small file `.gate` in the perch directory by which a
// sender learns whether the listener it looked up began its release before
// the sender's connection was in its queue. While the listener takes frames
// the gate reads "open <address>". The release turns it to "closed
// <address>", before it first looks at its queue, and removes it once its
// socket is closed. So a sender that opened the open gate before it
// connected and still finds that file named and open once its connection is
// in the queue knows that the release will look at the queue after it, and
// take the frame, reading the bytes still to come as they arrive.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.hpp"
#include "platform/file_lock.hpp"

namespace common::gate {

namespace fs = std::filesystem;

// <perch>/.gate
fs::path gate_path(const fs::path& perch);

// A listener's side of its gate. Empty (default) when it has none: it then
// goes as a listener that knows nothing of gates.
class ListenerGate {
 public:
  ListenerGate() = default;

  // Makes the perch directory when it is missing and writes the open gate of
  // `address` in place of whatever is there (a stale gate, a link), as the
  // state tree's files are replaced, waiting for another writer's turn until
  // `deadline`. When nothing could be written by then, a stale gate in its
  // place is removed, and the listener has none.
  static ListenerGate open(const fs::path& perch, std::string_view address,
                           platform::file_lock::Deadline deadline);

  // Turns this listener's open gate into its closed one in one rename; a
  // gate another listener wrote since is left as it is. When that cannot be
  // done by `deadline`, the closed text is written over the open one in
  // place, and when not even that can be done the gate is removed.
  void close(platform::file_lock::Deadline deadline);

  // After the socket closed: removes this listener's gate, and the perch
  // directory when open() made it and nothing else is in it now.
  void remove(platform::file_lock::Deadline deadline);

  bool has_gate() const { return !perch_.empty(); }

 private:
  fs::path perch_;
  std::string address_;
  bool made_directory_ = false;
};

// What a sender found at the gate of the perch it looked up.
enum class Found {
  None,     // no gate: an older listener, or one whose socket is closed
  Open,     // the open gate of the address looked up
  Closed,   // the closed gate of that address: its release has begun
  Unknown,  // another listener's gate, or an entry that cannot be read as one
};

// A sender's look at the gate, kept open from before its connect to after
// its frame is written.
class SenderGate {
 public:
  // Opens and reads the gate of `perch` (a regular file, no link followed,
  // nothing that blocks) against the looked-up address.
  static SenderGate look(const fs::path& perch, std::string_view address);

  Found found() const { return found_; }
  // For an open gate: the file read is still named and still reads open, so
  // the release had not begun when this was asked.
  bool still_open() const;

 private:
  Found found_ = Found::None;
  platform::Fd fd_;
  std::size_t open_size_ = 0;  // the length of the open text read
};

}  // namespace common::gate
