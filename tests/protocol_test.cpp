/*
 * Exercises the message framing: format_payload puts an optional reply-to marker line before the
 * body and adds one closing line feed, and split_payload takes such a payload apart again.
 * send_message writes a four-byte big-endian length and then the payload; read_message reads one
 * frame back on the other end of a connected loopback pair. Raw frames built with header() check
 * how read_message treats truncated input, bad UTF-8, the 16 MiB size limit and read deadlines.
 * Other tests check that the write deadline covers a frame too large for the socket buffers.
 */
#include "common/protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "transport_fixture.hpp"

namespace protocol_test {

namespace {

using common::protocol::format_payload;
using common::protocol::read_message;
using common::protocol::send_message;
using platform::ErrorKind;
using transport_test::connected_pair;

// Builds the length prefix by hand so that raw frames do not depend on send_message; each cast
// keeps the low eight bits, so header(6) gives the bytes 00 00 00 06.
std::string header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

TEST(Protocol, FormatPayload) {
  struct Case {
    std::string_view from, body, payload;
  };
  const Case cases[] = {
      {"", "hello", "hello\n"},
      {"alice", "hello", "__REPLY_TO__:alice\nhello\n"},
      {"", "", "\n"},
      {"alice", "", "__REPLY_TO__:alice\n\n"},
      {"", "\xC3\xA9", "\xC3\xA9\n"},
      {"", "two\nlines", "two\nlines\n"},
  };
  // Each case is checked both ways: formatting gives the payload, and splitting that payload gives
  // back the same sender and body.
  for (const auto& c : cases) {
    EXPECT_EQ(format_payload(c.from, c.body), c.payload) << c.from << "/" << c.body;
    const auto split = common::protocol::split_payload(c.payload);
    EXPECT_EQ(split.from, c.from) << c.payload;
    EXPECT_EQ(split.body, c.body) << c.payload;
  }
  // 13 bytes of marker, 5 of name, a line feed, 5 of body and the closing line feed make 25.
  EXPECT_EQ(format_payload("alice", "hello").size(), 25u);
  // Sizes count bytes, not characters: the two-byte é plus the line feed gives 3.
  EXPECT_EQ(format_payload("", "\xC3\xA9").size(), 3u);
}

// Payloads format_payload does not make: the marker needs its line feed,
// and only one closing line feed is taken off.
TEST(Protocol, SplitPayloadOfOtherForms) {
  struct Case {
    std::string_view payload, from, body;
  };
  // A marker counts only at the very start and only when its line feed follows; of "hi\n\n" just
  // the last line feed is removed, leaving "hi\n".
  const Case cases[] = {
      {"raw", "", "raw"},
      {"", "", ""},
      {"__REPLY_TO__:bob", "", "__REPLY_TO__:bob"},
      {"__REPLY_TO__:bob\n", "", "__REPLY_TO__:bob"},
      {"__REPLY_TO__:bob\nhi\n\n", "bob", "hi\n"},
      {"x__REPLY_TO__:bob\nhi\n", "", "x__REPLY_TO__:bob\nhi"},
  };
  for (const auto& c : cases) {
    const auto split = common::protocol::split_payload(c.payload);
    EXPECT_EQ(split.from, c.from) << c.payload;
    EXPECT_EQ(split.body, c.body) << c.payload;
  }
}

TEST(Protocol, RoundTripKeepsReplyLineAndFinalLineFeed) {
  auto pair = connected_pair();
  ASSERT_TRUE(send_message(pair.client, "alice", "hi\nthere"));
  auto got = read_message(pair.server);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "__REPLY_TO__:alice\nhi\nthere\n");
}

TEST(Protocol, LengthIsBigEndianByteCount) {
  auto pair = connected_pair();
  ASSERT_TRUE(send_message(pair.client, "", "hello"));
  // Closing the write side makes any short frame end in end-of-file rather than a wait.
  pair.client.shutdown_write();
  std::string raw(10, '\0');
  ASSERT_TRUE(pair.server.read_exact(raw.data(), raw.size()));
  // The 10 bytes are the 4-byte header plus "hello\n", so the length counts the added line feed.
  EXPECT_EQ(raw, header(6) + "hello\n");
}

// A reader that never reads holds the writer only until the stream's write
// deadline: far more than the socket buffers take, then the error. The upper
// bound leaves room for a loaded, instrumented build; without the deadline
// the writer would wait for ever.
TEST(Protocol, WriteDeadlineBoundsTheWholeFrame) {
  auto pair = connected_pair();
  // 8 MiB is far more than the socket buffers hold, so the send must block, yet it stays under the
  // frame size limit.
  const std::string body(8 * 1024 * 1024, 'x');
  const auto start = std::chrono::steady_clock::now();
  pair.client.set_write_deadline(start + std::chrono::milliseconds(300));
  auto sent = send_message(pair.client, "alice", body);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "send: timed out");
  // Taking at least 250 of the 300 ms shows the writer waited for the deadline instead of failing
  // at once.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Frames written raw, then the writer closes: what read_message makes of them.
TEST(Protocol, ReadOutcomes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> payload;  // nothing: an error of `kind`
    ErrorKind kind = ErrorKind::Other;
  };
  const Case cases[] = {
      {"two of four length bytes", std::string("\0\0", 2), std::nullopt, ErrorKind::UnexpectedEof},
      {"nothing at all", "", std::nullopt, ErrorKind::UnexpectedEof},
      {"inside the payload", header(5) + "ab", std::nullopt, ErrorKind::UnexpectedEof},
      {"zero bytes", header(0), std::string(), ErrorKind::Other},
      {"byte 0xFF", header(3) + "a\xFF" "b", std::nullopt, ErrorKind::InvalidData},
      {"two-byte character", header(2) + "\xC3\xA9", std::string("\xC3\xA9"), ErrorKind::Other},
  };
  for (const auto& c : cases) {
    auto pair = connected_pair();
    ASSERT_TRUE(pair.client.write_all(c.bytes));
    // Without this the truncated cases would wait for more bytes instead of reporting end-of-file.
    pair.client.shutdown_write();
    auto got = read_message(pair.server);
    if (c.payload) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *c.payload) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().message;
    }
  }
}

TEST(Protocol, InvalidUtf8NamesThePosition) {
  auto pair = connected_pair();
  ASSERT_TRUE(pair.client.write_all(header(3) + "a\xFF" "b"));
  auto got = read_message(pair.server);
  ASSERT_FALSE(got);
  // Index 1 is the 0xFF byte after "a"; no valid sequence starts with it, so it is counted as one
  // byte.
  EXPECT_EQ(got.error().message, "invalid utf-8 sequence of 1 bytes from index 1");
}

TEST(Protocol, Utf8ErrorTexts) {
  using common::protocol::utf8_error;
  EXPECT_EQ(utf8_error("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), std::nullopt);
  // A sequence cut off by the end of the text is incomplete; one broken by a later byte is
  // invalid, counted up to the break, as with E2 82 followed by "z".
  EXPECT_EQ(utf8_error("ab\xC3"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(utf8_error("\xE2\x82"), "incomplete utf-8 byte sequence from index 0");
  EXPECT_EQ(utf8_error("\xE2\x82z"), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(utf8_error("x\xC0\x80"), "invalid utf-8 sequence of 1 bytes from index 1");  // overlong
  EXPECT_EQ(utf8_error("\xED\xA0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // surrogate
  // F4 90 would encode a code point beyond U+10FFFF, so the first byte is already rejected.
  EXPECT_EQ(utf8_error("\xF4\x90\x80\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(utf8_error("\xF0\x9F\x98z"), "invalid utf-8 sequence of 3 bytes from index 0");
}

TEST(Protocol, TooLargeFailsWithoutWaitingForPayload) {
  auto pair = connected_pair();
  // The writer stays open: a reader that waited for the payload would hang.
  ASSERT_TRUE(pair.client.write_all(header(16'777'217) + "xyz"));
  pair.server.set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  auto got = read_message(pair.server);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::InvalidData);
  EXPECT_EQ(got.error().message, "Message too large: 16777217 bytes");
}

TEST(Protocol, LimitIsInclusive) {
  auto pair = connected_pair();
  const std::string body(16'777'215, 'x');  // with the line feed: exactly 16 MiB
  // The frame is far larger than the socket buffers, so the send runs on its own thread while this
  // thread reads.
  std::thread writer([&] { EXPECT_TRUE(send_message(pair.client, "", body)); });
  auto got = read_message(pair.server);
  writer.join();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->size(), 16'777'216u);
}

TEST(Protocol, ReadDeadlineCoversTheWholeFrame) {
  auto pair = connected_pair();
  // The header promises 4 bytes but only 1 follows and the writer stays open, so only the deadline
  // can end the read.
  ASSERT_TRUE(pair.client.write_all(header(4) + "a"));
  const auto start = std::chrono::steady_clock::now();
  pair.server.set_read_deadline(start + std::chrono::milliseconds(200));
  auto got = read_message(pair.server);
  ASSERT_FALSE(got);
  // Returning within 2 s shows the deadline also cut short the wait for the payload, not only for
  // the header.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace

}  // namespace protocol_test
