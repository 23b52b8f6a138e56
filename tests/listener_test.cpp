/*
 * Tests for PerchListener. Binding a perch id records the listener's loopback address in the
 * registry under the scratch home. blocking_until returns one sender's framed payload per call, or
 * nullopt on a deadline, a bad frame or a stalled peer. Destroying the listener releases it: the
 * registry row goes, an existing info.json gets its pid set to "BUSY", and frames still waiting in
 * the backlog are written to the perch's spool.
 */
#include "common/listener.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/deliver.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "child_process.hpp"
#include "transport_fixture.hpp"

namespace listener_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::listener::PerchListener;
using Clock = std::chrono::steady_clock;
using platform::socket::TcpStream;
using transport_test::bind_listener;
using transport_test::connect_to;
using transport_test::ScratchHome;

TEST(Listener, BindRegistersTheBoundAddress) {
  ScratchHome home;
  auto listener = bind_listener("perch-a");
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->registry_dir(), home.vrelery());
  EXPECT_EQ(listener->info_path(), home.vrelery() / "perch-a" / "info.json");
  EXPECT_EQ(listener->timeout_ms(), 500u);
  const auto text = listener->local_address().text();
  EXPECT_TRUE(text.starts_with("127.0.0.1:")) << text;
  EXPECT_EQ(common::registry::lookup_address("perch-a", home.vrelery()), text);
}

TEST(Listener, RefusesIdsThatAreNotOnePathComponent) {
  ScratchHome home;
  // Each id here is empty, a dot name, or holds a separator, so none is a single path component
  // and each must get the same error text.
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "../up"}) {
    auto listener = PerchListener::bind(id, 100ms);
    ASSERT_FALSE(listener) << id;
    EXPECT_EQ(listener.error(), "invalid perch id '" + std::string(id) + "': must be one path component");
  }
  // The explicit length keeps the embedded NUL, which a plain literal would cut at "a"; only the
  // refusal is checked, not the message.
  auto nul = PerchListener::bind(std::string_view("a\0b", 3), 100ms);
  EXPECT_FALSE(nul);
}

TEST(Listener, ReturnsThePayloadUnchanged) {
  ScratchHome home;
  auto listener = bind_listener("perch-b");
  ASSERT_TRUE(listener);
  auto sender = connect_to(*listener);
  ASSERT_TRUE(common::protocol::send_message(sender, "alice", "hello"));
  // A named sender puts a "__REPLY_TO__:" line before the body, and the body ends with a newline.
  EXPECT_EQ(listener->blocking_until(Clock::now() + 2s), "__REPLY_TO__:alice\nhello\n");
}

TEST(Listener, TwoWaitingSendersAreServedByTwoCalls) {
  ScratchHome home;
  auto listener = bind_listener("perch-c");
  ASSERT_TRUE(listener);
  auto first = connect_to(*listener);
  // An empty sender adds no reply line, so the payload is just "one\n".
  ASSERT_TRUE(common::protocol::send_message(first, "", "one"));
  auto second = connect_to(*listener);
  ASSERT_TRUE(common::protocol::send_message(second, "", "two"));
  EXPECT_EQ(listener->blocking_until(Clock::now() + 2s), "one\n");
  EXPECT_EQ(listener->blocking_until(Clock::now() + 2s), "two\n");
  // With both frames taken and a deadline of now, the call finds nothing and returns nullopt.
  EXPECT_EQ(listener->blocking_until(Clock::now()), std::nullopt);
}

TEST(Listener, OversizedFrameGivesNothing) {
  ScratchHome home;
  auto listener = bind_listener("perch-d");
  ASSERT_TRUE(listener);
  auto sender = connect_to(*listener);
  const std::string header = {'\x01', '\0', '\0', '\x01'};  // 16,777,217
  ASSERT_TRUE(sender.write_all(header));
  EXPECT_EQ(listener->blocking_until(Clock::now() + 2s), std::nullopt);
}

TEST(Listener, StalledPeerCannotHoldTheCall) {
  ScratchHome home;
  auto listener = bind_listener("perch-e");
  ASSERT_TRUE(listener);
  auto sender = connect_to(*listener);
  // The peer writes only part of a frame and then stalls.
  ASSERT_TRUE(sender.write_all(std::string("\0\0\0\x08" "ab", 6)));
  const auto start = Clock::now();
  EXPECT_EQ(listener->blocking_until(start + 100ms), std::nullopt);
  const auto elapsed = Clock::now() - start;
  // Elapsed time is checked against 1.9 to 3 seconds, not the 100 ms deadline, so a stalled read
  // ends on its own limit rather than on the caller's deadline.
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 3s);
}

TEST(Listener, ReleaseWithoutRecordRemovesTheRowOnly) {
  ScratchHome home;
  { auto listener = bind_listener("perch-f"); }
  EXPECT_EQ(common::registry::lookup_address("perch-f", home.vrelery()), std::nullopt);
  EXPECT_FALSE(fs::exists(home.vrelery() / "perch-f"));
}

TEST(Listener, ReleaseMarksTheRecordBusy) {
  ScratchHome home;
  fs::create_directories(home.vrelery() / "perch-g");
  auto record = common::types::InfoJson::create("perch-g", "listen", 4321, "sid",
                                                common::types::PerchState::Live, 77, "C:/work");
  const auto path = common::vrelery::info_json_path("perch-g");
  selfcheck::write_file(path, record.to_json());
  { auto listener = bind_listener("perch-g"); }
  // Every field but pid must come back as it was, with pid now the string "BUSY".
  record.pid = std::string("BUSY");
  EXPECT_EQ(selfcheck::read_file(path), record.to_json());
  EXPECT_NE(selfcheck::read_file(path).find("\"pid\":\"BUSY\""), std::string::npos);
}

// A record that does not parse, or that cannot be read at all (a directory
// in its place), is left as it is, and release goes on to spool the frames
// still queued. Each case runs in a child: a throw out of the release would
// end the whole process.
TEST(Listener, ReleaseLeavesARecordItCannotReadAlone) {
  ScratchHome home;
  fs::create_directories(home.vrelery() / "perch-h");
  const auto path = common::vrelery::info_json_path("perch-h");
  for (bool directory : {false, true}) {
    SCOPED_TRACE(directory ? "directory" : "unparsable");
    // Clearing the path first lets each pass build its own kind of unreadable record.
    fs::remove_all(path);
    if (directory) {
      fs::create_directories(path / "inner");
    } else {
      selfcheck::write_file(path, "{not json");
    }
    test_child::Child child([] {
      {
        auto listener = bind_listener("perch-h");
        common::deliver::deliver("perch-h", "", "queued");
      }
      auto rows = common::spool::peek_all("perch-h", common::vrelery::vrelery_dir());
      if (!rows || rows->size() != 1 || (*rows)[0].body != "queued") return std::string("not spooled");
      (void)common::spool::drain_all("perch-h", common::vrelery::vrelery_dir());
      return std::string("released");
    });
    EXPECT_EQ(child.result(), "released");
    if (directory) {
      EXPECT_TRUE(fs::is_directory(path / "inner"));
    } else {
      EXPECT_EQ(selfcheck::read_file(path), "{not json");
    }
  }
}

TEST(Listener, MovedListenerReleasesOnce) {
  ScratchHome home;
  auto first = bind_listener("perch-i");
  ASSERT_TRUE(first);
  {
    PerchListener moved(std::move(*first));
    // The moved-to listener holds the registration, so the row is still there while it lives.
    EXPECT_TRUE(common::registry::lookup_address("perch-i", home.vrelery()));
  }
  // Once the moved-to object is destroyed the row is gone; the moved-from one is destroyed later,
  // at the end of the test.
  EXPECT_EQ(common::registry::lookup_address("perch-i", home.vrelery()), std::nullopt);
}

// Each sender's deliver has returned once its frame is written, so frames
// whose connections still wait at release go to the perch's own spool, each
// with its sender; a connection without a valid frame leaves nothing.
TEST(Listener, ReleaseSpoolsTheFramesStillQueued) {
  ScratchHome home;
  // Even numbers send with no sender and odd ones as "alice-<i>", so the spool check covers both
  // forms.
  auto sender_of = [](int i) { return i % 2 == 0 ? std::string() : "alice-" + std::to_string(i); };
  {
    auto listener = bind_listener("perch-q");
    ASSERT_TRUE(listener);
    for (int i = 0; i < 30; ++i) {
      common::deliver::deliver("perch-q", sender_of(i), "m" + std::to_string(i));
    }
    // Ten frames are read here, which leaves messages 10 through 29 for release to spool: 20 rows.
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(listener->blocking_until(Clock::now() + 2s),
                common::protocol::format_payload(sender_of(i), "m" + std::to_string(i)));
    }
    // This connection holds only an oversized header, so it adds no row and the count stays at 20.
    auto oversized = connect_to(*listener);
    ASSERT_TRUE(oversized.write_all(std::string{'\x01', '\0', '\0', '\x01'}));
  }
  auto rows = common::spool::peek_all("perch-q", home.vrelery());
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 20u);
  for (int i = 10; i < 30; ++i) {
    // Row i-10 must hold message i, so the spool keeps the order in which the connections were
    // queued.
    const auto& row = (*rows)[static_cast<std::size_t>(i - 10)];
    EXPECT_EQ(row.from_id, sender_of(i));
    EXPECT_EQ(row.body, "m" + std::to_string(i));
  }
}

// Connections that send nothing hold release no longer than one frame read
// limit in all, and the frame queued behind them is still spooled.
TEST(Listener, IdleConnectionsInTheBacklogHoldReleaseOnceInAll) {
  ScratchHome home;
  // The streams live outside the listener's scope, so all ten are still open while release runs.
  std::vector<TcpStream> idle;
  Clock::time_point released;
  {
    auto listener = bind_listener("perch-r");
    ASSERT_TRUE(listener);
    for (int i = 0; i < 10; ++i) idle.push_back(connect_to(*listener));
    common::deliver::deliver("perch-r", "alice", "behind the idle ones");
    // The clock is read just before the block closes, so the elapsed time measures the
    // destructor's release.
    released = Clock::now();
  }
  const auto elapsed = Clock::now() - released;
  // If each of the ten idle connections were given its own read limit, release would take far
  // longer than three seconds.
  EXPECT_LT(elapsed, 3s) << std::chrono::duration<double>(elapsed).count() << " s";
  auto rows = common::spool::peek_all("perch-r", home.vrelery());
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "alice");
  EXPECT_EQ((*rows)[0].body, "behind the idle ones");
}

}  // namespace

}  // namespace listener_test
