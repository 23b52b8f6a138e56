#include "common/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/utf8.hpp"

namespace common::protocol {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes of the sequence a lead byte starts; 0 for a byte that starts none.
int sequence_width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF5) return 4;
  return 0;
}

// The range the second byte of a sequence must lie in (no overlong forms,
// no surrogates, nothing above U+10FFFF).
std::pair<unsigned char, unsigned char> second_byte_range(unsigned char lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

// The payload as the texts it is made of, in order, without a copy.
struct Pieces {
  std::array<std::string_view, 5> parts;
  std::size_t count = 0;
  std::size_t bytes = 0;

  void add(std::string_view part) {
    parts[count++] = part;
    bytes += part.size();
  }
};

Pieces payload_pieces(std::string_view from, std::string_view body) {
  Pieces pieces;
  if (!from.empty()) {
    pieces.add(kReplyMarker);
    pieces.add(from);
    pieces.add("\n");
  }
  pieces.add(body);
  pieces.add("\n");
  return pieces;
}

}  // namespace

std::string format_payload(std::string_view from, std::string_view body) {
  const Pieces pieces = payload_pieces(from, body);
  std::string payload;
  payload.reserve(pieces.bytes);
  for (std::size_t i = 0; i < pieces.count; ++i) {
    payload.append(pieces.parts[i]);
  }
  return payload;
}

Payload split_payload(std::string_view payload) {
  if (payload.ends_with('\n')) {
    payload.remove_suffix(1);
  }
  if (payload.starts_with(kReplyMarker)) {
    const auto line_end = payload.find('\n', kReplyMarker.size());
    if (line_end != std::string_view::npos) {
      return {payload.substr(kReplyMarker.size(), line_end - kReplyMarker.size()),
              payload.substr(line_end + 1)};
    }
  }
  return {{}, payload};
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t at = 0;
  while (at < size) {
    at += platform::ascii_prefix(bytes.substr(at));
    if (at >= size) {
      break;
    }
    const unsigned char lead = data[at];
    const int width = sequence_width(lead);  // not 1: the ASCII run is behind
    // The length of the bad part, or 0 when the text ends inside a sequence.
    int bad = 0;
    if (width == 0) {
      bad = 1;
    } else {
      auto [low, high] = second_byte_range(lead);
      for (int k = 1; k < width; ++k) {
        if (at + k >= size) {
          bad = 0;
          break;
        }
        unsigned char byte = data[at + k];
        bool ok = k == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
        if (!ok) {
          bad = k;
          break;
        }
        if (k == width - 1) {
          bad = -1;  // complete and well formed
        }
      }
    }
    if (bad < 0) {
      at += static_cast<std::size_t>(width);
      continue;
    }
    if (bad == 0) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", at);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, at);
  }
  return std::nullopt;
}

platform::IoResult<void> send_message(platform::socket::TcpStream& stream, std::string_view from,
                                      std::string_view body) {
  const Pieces pieces = payload_pieces(from, body);
  if (pieces.bytes > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        platform::IoError::invalid_data(fmt::format("Message too large: {} bytes", pieces.bytes)));
  }
  const auto length = static_cast<std::uint32_t>(pieces.bytes);
  const std::array<char, 4> header = {
      static_cast<char>(length >> 24), static_cast<char>(length >> 16),
      static_cast<char>(length >> 8), static_cast<char>(length)};
  // The length and the payload go out together: one segment for a small
  // frame, and no copy of the body.
  std::array<std::string_view, 6> frame;
  frame[0] = std::string_view(header.data(), header.size());
  std::copy_n(pieces.parts.begin(), pieces.count, frame.begin() + 1);
  VREL_TRY(stream.write_all(std::span<const std::string_view>(frame.data(), pieces.count + 1)));
  VREL_TRY(stream.flush());
  return {};
}

namespace {

// The payload length a frame header announces, refused over kMaxMessageBytes.
platform::IoResult<std::uint32_t> announced_length(const std::array<unsigned char, 4>& header) {
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > kMaxMessageBytes) {
    return std::unexpected(
        platform::IoError::invalid_data(fmt::format("Message too large: {} bytes", length)));
  }
  return length;
}

// A whole payload as received, refused when it is not UTF-8.
platform::IoResult<std::string> checked_payload(std::string payload) {
  if (auto error = utf8_error(payload)) {
    return std::unexpected(platform::IoError::invalid_data(std::move(*error)));
  }
  return payload;
}

}  // namespace

platform::IoResult<std::string> read_message(platform::socket::TcpStream& stream) {
  std::array<unsigned char, 4> header{};
  VREL_TRY(stream.read_exact(reinterpret_cast<char*>(header.data()), header.size()));
  VREL_TRY_ASSIGN(const std::uint32_t length, announced_length(header));
  std::string payload(length, '\0');
  VREL_TRY(stream.read_exact(payload.data(), payload.size()));
  return checked_payload(std::move(payload));
}

std::optional<platform::IoResult<std::string>> FrameReader::read_arrived(
    platform::socket::TcpStream& stream) {
  for (;;) {
    if (header_got_ < header_.size()) {
      auto got = stream.read_arrived(reinterpret_cast<char*>(header_.data()) + header_got_,
                                     header_.size() - header_got_);
      if (!got) {
        return std::unexpected(std::move(got.error()));
      }
      if (*got == 0) {
        return std::nullopt;
      }
      header_got_ += *got;
      if (header_got_ == header_.size()) {
        auto length = announced_length(header_);
        if (!length) {
          return std::unexpected(std::move(length.error()));
        }
        length_ = *length;
      }
      continue;
    }
    const std::size_t at = payload_.size();
    if (at == length_) {
      return checked_payload(std::move(payload_));
    }
    // Room for one more read only: the buffer grows as the bytes come.
    payload_.resize(at + std::min<std::size_t>(kArrivedChunk, length_ - at));
    auto got = stream.read_arrived(payload_.data() + at, payload_.size() - at);
    payload_.resize(at + (got ? *got : 0));
    if (!got) {
      return std::unexpected(std::move(got.error()));
    }
    if (*got == 0) {
      return std::nullopt;
    }
  }
}

}  // namespace common::protocol
