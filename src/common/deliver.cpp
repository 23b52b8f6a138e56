#include "common/deliver.hpp"

#include <fmt/format.h>

#include "common/id_validate.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/socket.hpp"

namespace common::deliver {

namespace {

// The live path: true when the whole frame was handed to the target's
// listener. A failed connection to a row whose process has ended removes it.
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
  auto stream = platform::socket::TcpStream::connect(*address, kConnectTimeout);
  if (!stream) {
    if (auto pid = registry::lookup_pid(target, dir); pid && !vrelery::is_pid_alive(*pid)) {
      (void)registry::unregister_agent(target, dir);
    }
    return false;
  }
  // One small frame: send it at once.
  (void)stream->set_nodelay(true);
  // A frame cut off by the deadline ends without its last bytes, and the
  // listener refuses it: the spool's copy is the only one handed out.
  stream->set_write_deadline(std::chrono::steady_clock::now() + kSendTimeout);
  return protocol::send_message(*stream, from, body).has_value();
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
