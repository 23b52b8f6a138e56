#include "common/deliver.hpp"

#include <fmt/format.h>

#include "common/gate.hpp"
#include "common/id_validate.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/socket.hpp"

namespace common::deliver {

namespace {

using Clock = std::chrono::steady_clock;

// A row whose recorded process has ended is removed.
void forget_if_dead(std::string_view target, const std::filesystem::path& dir) {
  if (auto pid = registry::lookup_pid(target, dir); pid && !vrelery::is_pid_alive(*pid)) {
    (void)registry::unregister_agent(target, dir);
  }
}

// After a frame written whole: whether the listener took it, as its end of
// the connection tells. It closes a connection once the frame is stored and
// resets one whose frame it will not keep; the socket's close resets those
// it never took. A listener silent past the limit may yet take the frame, so
// it counts as taken: no message is stored twice.
bool taken_at_end(platform::socket::TcpStream& stream) {
  stream.shutdown_write();
  return stream.await_end(Clock::now() + kTakenWait) != platform::socket::TcpStream::End::Reset;
}

// The live path: true when the target's listener has the whole frame, or
// may still take it. A failed connection to a row whose process has ended
// removes it.
bool send_live(std::string_view target, std::string_view from, std::string_view body,
               const std::filesystem::path& dir) {
  auto address_text = registry::lookup_address(target, dir);
  if (!address_text) {
    return false;
  }
  auto address = platform::socket::SocketAddress::parse(*address_text);
  if (!address) {
    return false;
  }
  // Looked at before the connect: see gate.hpp.
  const auto gate = gate::SenderGate::look(dir / std::string(target), *address_text);
  if (gate.found() == gate::Found::Closed) {
    forget_if_dead(target, dir);
    return false;  // the listener is being released: the spool keeps the message
  }
  auto stream = platform::socket::TcpStream::connect(*address, kConnectTimeout);
  if (!stream) {
    forget_if_dead(target, dir);
    return false;
  }
  // One small frame: send it at once.
  (void)stream->set_nodelay(true);
  // A frame cut off by the deadline ends without its last bytes, and the
  // listener refuses it: the spool's copy is the only one handed out.
  const auto write_deadline = Clock::now() + kSendTimeout;
  stream->set_write_deadline(write_deadline);
  if (!protocol::send_message(*stream, from, body)) {
    return false;
  }
  if (gate.found() == gate::Found::None) {
    return true;  // a listener without a gate: as it always went
  }
  if (gate.found() == gate::Found::Open) {
    // The listener's system acknowledges the bytes of a connection only once
    // it has queued it: with the first byte of the frame acknowledged, the
    // connection is in the listener's queue, and the gate still open then,
    // the release will look at the queue after it. The rest of a long frame
    // follows as the listener reads; the sender does not wait for that. A
    // connection that ended unacknowledged was not taken; one still
    // unacknowledged past the limit cannot be told: taken.
    auto acknowledged = stream->wait_first_acknowledged(write_deadline);
    if (!acknowledged) {
      return false;
    }
    if (!*acknowledged || gate.still_open()) {
      return true;
    }
  }
  // The release began after the look, or the gate could not be told.
  return taken_at_end(*stream);
}

// The fallback: a store that fails (the lock still busy at the timeout, no
// descriptor to spare, an I/O error) stored nothing, and is tried once more.
// A message still not stored is named on standard error, since the caller
// hears of nothing.
void store(std::string_view target, std::string_view from, std::string_view body,
           const std::filesystem::path& dir) {
  auto stored = spool::spool_message(target, from, body, dir);
  if (!stored) {
    stored = spool::spool_message(target, from, body, dir);
  }
  if (!stored) {
    const std::string sender = from.empty() ? std::string() : fmt::format(" from {}", from);
    platform::console::err(
        fmt::format("[deliver] message{} to {} not stored: {}\n", sender, target, stored.error().message));
  }
}

}  // namespace

void deliver(std::string_view target, std::string_view from, std::string_view body) {
  // The id becomes a directory name: anything but one path component is dropped.
  if (!id_validate::is_plain_component(target)) {
    return;
  }
  // Neither path could hand such a text out: the listener refuses the frame
  // and the spool the row.
  if (protocol::utf8_error(from) || protocol::utf8_error(body)) {
    return;
  }
  const std::filesystem::path dir = vrelery::vrelery_dir();
  if (send_live(target, from, body, dir)) {
    return;
  }
  store(target, from, body, dir);
}

void deliver_from(std::string_view target, std::string_view from, std::string_view body) {
  deliver(target, from, body);
}

void deliver_no_reply(std::string_view target, std::string_view body) { deliver(target, "", body); }

}  // namespace common::deliver
