// The wire frame: one message per connection, a 4-byte big-endian payload
// length and the UTF-8 payload. Nothing is ever sent back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/socket.hpp"

namespace common::protocol {

// The largest payload a receiver accepts (16 MiB).
inline constexpr std::uint32_t kMaxMessageBytes = 16'777'216;

// The line head that names a sender in a payload and a drained text.
inline constexpr std::string_view kReplyMarker = "__REPLY_TO__:";

// "{body}\n" without a sender, "__REPLY_TO__:{from}\n{body}\n" with one.
std::string format_payload(std::string_view from, std::string_view body);

// A payload taken apart again: the sender (empty without a marker line) and
// the body without the closing line feed.
struct Payload {
  std::string_view from;
  std::string_view body;
};
// The reverse of format_payload; a marker without a line feed after it is
// part of the body.
Payload split_payload(std::string_view payload);

// Writes one frame (length, then payload, handed over together) and flushes.
// A payload whose length does not fit 32 bits is refused (invalid data)
// before anything is written. The stream's write deadline, if any, applies.
platform::IoResult<void> send_message(platform::socket::TcpStream& stream, std::string_view from,
                                      std::string_view body);

// Reads one frame and returns its payload exactly as received. An announced
// length over kMaxMessageBytes fails with "Message too large: {} bytes" before
// anything is allocated; invalid UTF-8 fails as invalid data naming the
// position; an early end is UnexpectedEof.
platform::IoResult<std::string> read_message(platform::socket::TcpStream& stream);

// One frame read as its bytes arrive, for a caller that waits on many
// streams at once; the same frame and errors as read_message. The payload's
// buffer grows with the bytes that arrived (at most one read of
// kArrivedChunk ahead of them), not with the length the header announces.
class FrameReader {
 public:
  static constexpr std::size_t kArrivedChunk = 64 * 1024;

  // Takes in what has arrived on `stream`, without waiting: nothing while
  // the frame is not whole, then its payload or its error.
  std::optional<platform::IoResult<std::string>> read_arrived(platform::socket::TcpStream& stream);

 private:
  std::array<unsigned char, 4> header_{};
  std::size_t header_got_ = 0;
  std::uint32_t length_ = 0;  // announced, once the header is whole
  std::string payload_;
};

// Where `bytes` stops being valid UTF-8, as an error text ("invalid utf-8
// sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from
// index 5"); nothing when it is valid.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace common::protocol
