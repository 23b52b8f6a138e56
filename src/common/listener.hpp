// The perch listener: a loopback TCP listener whose address is published in
// the agents registry; one bounded wait per call for one frame; on release
// the registry row is withdrawn, the perch record's pid becomes "BUSY" and
// the frames still queued go to the perch's spool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/gate.hpp"
#include "platform/file_lock.hpp"
#include "platform/socket.hpp"

namespace common::listener {

namespace fs = std::filesystem;

// The wait per call when no timeout is set.
inline constexpr std::uint32_t kDefaultTimeoutMs = 500;
// One deadline for reading the whole frame of an accepted connection; in
// the release, the most time spent waiting for bytes not yet arrived.
inline constexpr std::chrono::milliseconds kFrameReadLimit{2000};
// The longest a release lasts, whatever its peers do.
inline constexpr std::chrono::milliseconds kReleaseCeiling = 10 * kFrameReadLimit;
// The most connections a release reads side by side.
inline constexpr std::size_t kReleaseMaxOpen = 128;
// The descriptors a release leaves free for its own writes, beside the
// connections it holds open.
inline constexpr std::size_t kReleaseDescriptorReserve = 16;
// The longest a release waits for the turn of another writer of the perch
// record or of the spool's marker, and bind for that of a writer of the
// perch's gate.
inline constexpr std::chrono::milliseconds kReleaseLockWait{250};
// After a spool write that waiting cannot mend, the longest a release goes
// on taking the frames queued, only to name them as dropped.
inline constexpr std::chrono::milliseconds kReleaseDropWindow{500};

// Owned by the one caller that bound it; move-only. Dropping it releases it.
class PerchListener {
 public:
  // Binds 127.0.0.1:0, opens the perch's gate (making the perch directory
  // when it is missing; a gate that cannot be written, another writer's turn
  // outlasting kReleaseLockWait included, is done without) and
  // registers the address under `id` in vrelery_dir(). Errors: "invalid
  // perch id '{}': must be one path component", "Failed to bind TCP
  // listener: {}", "Failed to get local address: {}", "Failed to register
  // address: {}" (the gate removed again). The timeout is kept in whole
  // milliseconds (saturating at 4294967295).
  static std::expected<PerchListener, std::string> bind(std::string_view id,
                                                        std::chrono::nanoseconds timeout);

  ~PerchListener();
  PerchListener(PerchListener&& other) noexcept;
  PerchListener& operator=(PerchListener&&) = delete;
  PerchListener(const PerchListener&) = delete;
  PerchListener& operator=(const PerchListener&) = delete;

  // Exactly one poll, for min(time left to `deadline`, timeout_ms) (0 for a
  // past deadline); then at most one accepted connection and its frame (read
  // within kFrameReadLimit). The payload as received, or nothing.
  std::optional<std::string> blocking_until(std::chrono::steady_clock::time_point deadline);

  // One poll(2) of the listening socket: a connection is waiting.
  static bool poll_readable(const platform::socket::TcpListener& socket, std::int32_t timeout_ms);
  // Accepts one connection and reads one frame; nothing on any failure.
  std::optional<std::string> accept_one();

  const std::string& id() const { return id_; }
  const fs::path& registry_dir() const { return registry_dir_; }
  const fs::path& info_path() const { return info_path_; }
  std::optional<std::uint32_t> timeout_ms() const { return timeout_ms_; }
  const platform::socket::SocketAddress& local_address() const { return local_address_; }

 private:
  PerchListener(std::string id, fs::path registry_dir, fs::path info_path,
                std::optional<std::uint32_t> timeout_ms, platform::socket::TcpListener socket,
                platform::socket::SocketAddress local_address, gate::ListenerGate gate);
  // Unless released: closes the gate, unregisters the id, marks the record
  // BUSY, spools the frames still queued, closes the socket and removes the
  // gate. Never throws: a step that fails, or whose lock cannot be had
  // within kReleaseLockWait, is passed over. The whole release ends by
  // kReleaseCeiling.
  void release_on_drop() noexcept;
  // The frames of the connections that reach the listener until it closes
  // go to the perch's spool, each with its sender, by these rules:
  // - every connection that arrives is taken, up to kReleaseMaxOpen open at
  //   once and fewer when descriptors are short (the open ones leave
  //   kReleaseDescriptorReserve free, one at least is taken), until a look at
  //   the backlog finds it empty while no connection is open and every frame
  //   read is stored;
  // - it waits only while a connection is open or a frame read is not yet
  //   stored, so with nothing queued it ends at once;
  // - all its waits for bytes not yet arrived add up to at most
  //   kFrameReadLimit; reading and spooling bytes that did arrive do not
  //   count. Once that is spent, a connection keeps only a frame whose bytes
  //   have all arrived, so idle or trickling peers cannot hold it;
  // - the whole frames of one turn are stored together, in one write of the
  //   spool (spool_messages). A write that fails as waiting may mend
  //   (DbError::passes_by_waiting: another writer holds the lock, or no
  //   descriptor was left to open the file) keeps its frames, which count
  //   against the open connections, for the next turn's write;
  // - any other failure (a spool.db that is not a database, a full disk, a
  //   directory that cannot be opened, no memory) is final at once: no
  //   other write is tried; within kReleaseDropWindow, without waiting for
  //   bytes not yet arrived, the release takes the frames still queued, and
  //   names them with that write's frames as dropped;
  // - it ends by `ceiling`, whatever the peers and the other writers do: a
  //   spool write under way then is finished (it waits for the spool at most
  //   SQLite's busy timeout), and the frames still kept get one last write
  //   unless that write had failed past the ceiling. Frames that cannot be
  //   stored are named on standard error, with their number;
  // - an accept that fails with ECONNABORTED or EINTR passes on to the next
  //   connection; one that fails with EMFILE or ENFILE pauses the taking of
  //   connections until an open one has closed (with none open, nothing can
  //   make room, and the taking ends); any other failure ends the taking of
  //   connections, and the open ones are still read;
  // - a connection whose frame was read stays open until the write that
  //   stores the frame succeeded, and is then closed, so that its sender
  //   reads the end of the stream; one whose frame is dropped, or that is
  //   given up before its frame was whole, is reset, so that its sender,
  //   when it still waits, stores the message itself.
  // Nothing is sent back; a connection without a valid frame leaves nothing.
  void spool_queued_frames(std::chrono::steady_clock::time_point ceiling);
  // Why a write of the spool stored nothing, and whether trying it again
  // later may succeed.
  struct WriteFailure {
    std::string error;
    bool passes_by_waiting = false;
  };
  // Stores the frames' payloads in the perch's spool with their senders, in
  // one write whose marker waits until `marker_deadline` at most; the failure
  // when nothing was stored.
  std::optional<WriteFailure> spool_frames(const std::vector<std::string>& payloads,
                                           std::chrono::steady_clock::time_point marker_deadline);

  std::string id_;
  fs::path registry_dir_;
  fs::path info_path_;
  std::optional<std::uint32_t> timeout_ms_;
  platform::socket::TcpListener listener_;
  platform::socket::SocketAddress local_address_;
  gate::ListenerGate gate_;
  bool released_ = false;
};

// Sets the pid of the perch record at `info_path` to the text "BUSY", in one
// locked update through atomic_update_string: the record is read in the
// writers' turn, so no other writer's change is lost, and replaced, compact;
// a reader sees the old record or the new one. A missing, unreadable or
// unparsable record, a failed write, or a turn not had by `deadline` leaves
// the old one.
void mark_info_pid_busy(const fs::path& info_path, platform::file_lock::Deadline deadline = std::nullopt);

}  // namespace common::listener
