#include "common/deliver.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "child_process.hpp"
#include "common/listener.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "transport_fixture.hpp"

namespace deliver_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::deliver::deliver;
using common::deliver::deliver_no_reply;
using Clock = std::chrono::steady_clock;
using transport_test::ScratchHome;

constexpr std::int64_t kDeadPid = 4194305;  // above Linux's largest pid

// Writes a registry row directly, as another process would have.
void write_row(const fs::path& dir, std::string_view id, std::string_view address, std::int64_t pid) {
  fs::create_directories(dir);
  auto db = common::registry::open_registry(dir);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("INSERT OR REPLACE INTO agents VALUES (?1, ?2, ?3, 't')", {id, address, pid}));
}

// An address where nothing listens: a loopback port bound but never listened
// on, held while the object lives so that no other process can take it (a
// port bound and closed again could be given to another test's listener).
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    const bool bound = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
    EXPECT_TRUE(bound) << std::strerror(errno);
    address_ = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
};

std::vector<std::string> spooled(std::string_view id, const fs::path& root) {
  auto rows = common::spool::drain_all(id, root);
  EXPECT_TRUE(rows);
  return rows.value_or(std::vector<std::string>{});
}

TEST(Deliver, NoRowSpoolsAndMarks) {
  ScratchHome home;
  deliver("target", "alice", "hello");
  EXPECT_TRUE(fs::exists(home.vrelery() / "target" / "spool.db"));
  EXPECT_TRUE(fs::exists(home.vrelery() / "target" / ".has-messages"));
  EXPECT_EQ(spooled("target", home.vrelery()), std::vector<std::string>{"__REPLY_TO__:alice\nhello"});
}

TEST(Deliver, UnparsableAddressSpoolsAndKeepsTheRow) {
  ScratchHome home;
  write_row(home.vrelery(), "target", "nowhere", kDeadPid);
  deliver_no_reply("target", "hello");
  EXPECT_EQ(spooled("target", home.vrelery()), std::vector<std::string>{"hello"});
  EXPECT_EQ(common::registry::lookup_address("target", home.vrelery()), "nowhere");
}

TEST(Deliver, ClosedPortRemovesTheRowOnlyWhenItsProcessHasEnded) {
  struct Case {
    std::int64_t pid;
    bool row_kept;
  };
  const Case cases[] = {{kDeadPid, false},
                        {static_cast<std::int64_t>(platform::process::current_pid()), true}};
  for (const auto& c : cases) {
    ScratchHome home;
    const ClosedPort port;
    write_row(home.vrelery(), "target", port.address(), c.pid);
    deliver("target", "", "hello");
    EXPECT_EQ(spooled("target", home.vrelery()), std::vector<std::string>{"hello"}) << c.pid;
    EXPECT_EQ(common::registry::lookup_address("target", home.vrelery()).has_value(), c.row_kept)
        << c.pid;
  }
}

TEST(Deliver, ListeningTargetGetsTheFrameAndNoSpoolRow) {
  ScratchHome home;
  auto listener = common::listener::PerchListener::bind("target", 500ms);
  ASSERT_TRUE(listener) << listener.error();
  deliver("target", "alice", "hello");
  EXPECT_EQ(listener->blocking_until(Clock::now() + 2s), "__REPLY_TO__:alice\nhello\n");
  deliver_no_reply("target", "plain");
  EXPECT_EQ(listener->blocking_until(Clock::now() + 2s), "plain\n");
  common::deliver::deliver_from("target", "bob", "again");
  EXPECT_EQ(listener->blocking_until(Clock::now() + 2s), "__REPLY_TO__:bob\nagain\n");
  EXPECT_FALSE(fs::exists(home.vrelery() / "target" / "spool.db"));
  EXPECT_FALSE(fs::exists(home.vrelery() / "target" / ".has-messages"));
}

// A listener that takes the connection and closes it unread: the send fails
// (no SIGPIPE ends the process) and the message goes to the spool.
TEST(Deliver, PeerClosingMidFrameFallsBackToTheSpool) {
  ScratchHome home;
  auto socket = platform::socket::TcpListener::bind_loopback();
  ASSERT_TRUE(socket);
  write_row(home.vrelery(), "target", socket->local_address()->text(), kDeadPid);
  std::thread closer([&] {
    if (platform::socket::poll_readable(socket->fd(), 5000)) {
      auto accepted = socket->accept();
    }
  });
  const std::string body(32 * 1024 * 1024, 'x');
  deliver("target", "", body);
  closer.join();
  auto rows = common::spool::peek_all("target", home.vrelery());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body.size(), body.size());
  // A failed send on an established connection never removes the row.
  EXPECT_TRUE(common::registry::lookup_address("target", home.vrelery()));
}

// A listener that accepts and never reads: once the frame is larger than the
// socket buffers the write deadline ends the send, and the message is
// spooled. The acceptor lets go only long after the deadline (the bound
// leaves room for storing 8 MiB on a slow or instrumented build).
TEST(Deliver, StalledReaderDoesNotHoldTheSender) {
  ScratchHome home;
  auto socket = platform::socket::TcpListener::bind_loopback();
  ASSERT_TRUE(socket);
  write_row(home.vrelery(), "target", socket->local_address()->text(),
            static_cast<std::int64_t>(platform::process::current_pid()));
  std::mutex mutex;
  std::condition_variable returned;
  bool done = false;
  std::thread holder([&] {
    std::optional<platform::socket::TcpStream> held;
    if (platform::socket::poll_readable(socket->fd(), 5000)) {
      if (auto accepted = socket->accept()) held.emplace(std::move(*accepted));
    }
    std::unique_lock lock(mutex);
    returned.wait_for(lock, 30s, [&] { return done; });
  });
  const std::string body(8 * 1024 * 1024, 'x');
  const auto start = Clock::now();
  deliver("target", "alice", body);
  const auto took = Clock::now() - start;
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  returned.notify_all();
  holder.join();
  EXPECT_GE(took, common::deliver::kSendTimeout - 100ms);
  EXPECT_LT(took, 15s);
  auto rows = common::spool::peek_all("target", home.vrelery());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "alice");
  EXPECT_EQ((*rows)[0].body.size(), body.size());
}

// A sender or body that is not UTF-8: the listener would refuse the frame and
// the spool the row, so neither path gets it.
TEST(Deliver, TextsThatAreNotUtf8AreDroppedOnBothPaths) {
  ScratchHome home;
  auto listener = common::listener::PerchListener::bind("live", 500ms);
  ASSERT_TRUE(listener) << listener.error();
  for (std::string_view target : {"live", "offline"}) {
    deliver(target, "alice", "bad \xFF body");
    deliver(target, "al\xC3", "fine body");
  }
  EXPECT_EQ(listener->blocking_until(Clock::now() + 300ms), std::nullopt);
  EXPECT_FALSE(fs::exists(home.vrelery() / "live" / "spool.db"));
  EXPECT_FALSE(fs::exists(home.vrelery() / "offline"));
  // The same call with valid texts still goes through.
  deliver("live", "alice", "good");
  EXPECT_EQ(listener->blocking_until(Clock::now() + 2s), "__REPLY_TO__:alice\ngood\n");
}

TEST(Deliver, TargetThatIsNotOnePathComponentIsDropped) {
  ScratchHome home;
  fs::create_directories(home.vrelery());
  for (std::string_view id : {"", ".", "..", "../escape", "a/b", "a\\b"}) {
    deliver(id, "alice", "hello");
  }
  EXPECT_TRUE(fs::is_empty(home.vrelery()));
  EXPECT_FALSE(fs::exists(home.path() / "escape"));
}

// Another connection holds the spool's write lock past the first store's
// busy timeout: the store is tried once more, which gets the lock once it is
// let go, and the message is kept without a word on standard error.
TEST(Deliver, StoreThatGaveUpAsBusyIsTriedOnceMore) {
  ScratchHome home;
  auto held = common::spool::open_spool("target", home.vrelery());
  ASSERT_TRUE(held && held->exec("BEGIN IMMEDIATE"));
  const auto let_go = Clock::now() + common::sqlite::kBusyTimeout + 2s;
  std::thread holder([&] {
    std::this_thread::sleep_until(let_go);
    EXPECT_TRUE(held->exec("COMMIT"));
  });
  platform::console::Capture capture;
  const auto start = Clock::now();
  deliver("target", "alice", "hello");
  const auto took = Clock::now() - start;
  holder.join();
  EXPECT_GE(took, common::sqlite::kBusyTimeout);
  EXPECT_EQ(capture.err_text(), "");
  EXPECT_EQ(spooled("target", home.vrelery()), std::vector<std::string>{"__REPLY_TO__:alice\nhello"});
}

// Another process holds the writers' lock of the target's marker (a stopped
// writer, say) for longer than a call may wait: the message is stored, the
// marker passed over, and the call returns within its bound.
TEST(Deliver, AMarkerLockHeldElsewhereIsPassedOver) {
  constexpr auto kBound = common::deliver::kConnectTimeout + common::deliver::kSendTimeout +
                          2 * common::sqlite::kBusyTimeout + common::spool::kMarkerWait;
  ScratchHome home;
  fs::create_directories(home.vrelery() / "target");
  const fs::path marker = common::vrelery::perch_dir("target") / ".has-messages";
  const fs::path sibling = common::vrelery::atomic_temp_sibling(marker);
  test_child::Child holder([&] {
    const int fd = ::open(sibling.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return std::string("<not locked>");
    std::this_thread::sleep_for(kBound + 5s);
    return std::string("held");
  });
  // Held once a lock of our own cannot be had.
  const int probe = ::open(sibling.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(probe, 0);
  bool held = false;
  for (const auto give_up = Clock::now() + 30s; !held && holder.running() && Clock::now() < give_up;) {
    if (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
      ::flock(probe, LOCK_UN);
      std::this_thread::sleep_for(1ms);
    } else {
      held = errno == EWOULDBLOCK;
    }
  }
  ::close(probe);
  ASSERT_TRUE(held) << holder.result();
  const auto start = Clock::now();
  deliver("target", "alice", "hello");
  const auto took = Clock::now() - start;
  holder.kill(SIGKILL);
  (void)holder.result();
  std::printf("[ figures  ] deliver beside a held marker lock: %.3f s\n",
              std::chrono::duration<double>(took).count());
  std::fflush(stdout);  // before any fork copies the buffer
  EXPECT_LT(took, kBound);
  EXPECT_EQ(spooled("target", home.vrelery()), std::vector<std::string>{"__REPLY_TO__:alice\nhello"});
  EXPECT_FALSE(fs::exists(marker));
}

// A store that fails on both tries (here the spool's file is a directory)
// names the message with its target on standard error.
TEST(Deliver, MessageNotStoredIsNamedOnStandardError) {
  struct Case {
    std::string_view from, line;
  };
  const Case cases[] = {{"alice", "[deliver] message from alice to target not stored: "},
                        {"", "[deliver] message to target not stored: "}};
  for (const auto& c : cases) {
    ScratchHome home;
    fs::create_directories(home.vrelery() / "target" / "spool.db");
    platform::console::Capture capture;
    deliver("target", c.from, "hello");
    EXPECT_TRUE(capture.err_text().starts_with(c.line)) << capture.err_text();
    EXPECT_TRUE(capture.err_text().ends_with("\n")) << capture.err_text();
    EXPECT_EQ(std::count(capture.err_text().begin(), capture.err_text().end(), '\n'), 1) << capture.err_text();
  }
}

}  // namespace

}  // namespace deliver_test
