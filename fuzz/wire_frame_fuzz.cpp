// The wire-frame reader over a socket pair: the bytes of the input are what
// the peer sends before it closes. A frame is taken only whole, within the
// size limit and valid UTF-8, and then exactly as sent; a refused frame
// yields no payload.
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/protocol.hpp"
#include "fuzz_target.hpp"
#include "platform/fd.hpp"
#include "platform/socket.hpp"

namespace wire_frame_fuzz {

VREL_FUZZ_TARGET(wire_frame) {
  using common::protocol::kMaxMessageBytes;
  using platform::ErrorKind;
  int ends[2];
  fuzz::expect(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0, "no socket pair");
  platform::Fd sender(ends[1]);
  platform::socket::TcpStream receiver{platform::Fd(ends[0])};

  // The peer writes everything (until the receiver hangs up) and closes.
  std::thread peer([&sender, input] {
    std::size_t sent = 0;
    while (sent < input.size()) {
      const ssize_t n = ::send(sender.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(sender.get(), SHUT_WR);
  });
  const auto payload = common::protocol::read_message(receiver);
  ::shutdown(receiver.fd(), SHUT_RDWR);
  peer.join();

  if (input.size() < 4) {
    fuzz::expect(!payload && payload.error().kind == ErrorKind::UnexpectedEof, "a short length not an early end");
    return;
  }
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(input[i])); };
  const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (length > kMaxMessageBytes) {
    fuzz::expect(!payload && payload.error().kind == ErrorKind::InvalidData &&
                     payload.error().message == fmt::format("Message too large: {} bytes", length),
                 "an oversized frame not refused as too large");
    return;
  }
  if (input.size() - 4 < length) {
    fuzz::expect(!payload && payload.error().kind == ErrorKind::UnexpectedEof, "a cut payload not an early end");
    return;
  }
  const std::string_view sent = input.substr(4, length);
  const bool valid = fuzz::valid_utf8(sent);
  fuzz::expect(common::protocol::utf8_error(sent).has_value() != valid, "the UTF-8 test misjudges the payload");
  if (valid) {
    fuzz::expect(payload && *payload == sent, "a valid frame not returned exactly as sent");
  } else {
    fuzz::expect(!payload && payload.error().kind == ErrorKind::InvalidData &&
                     payload.error().message.find("from index") != std::string::npos,
                 "a payload that is not UTF-8 not refused with its position");
  }
}

}  // namespace wire_frame_fuzz
