// A sender racing the release of the listener it looked up: the perch's gate
// tells it whether the release began before its frame was queued, so that
// every delivery that returned is received or spooled, once, whatever the
// order of the lookup, the connect, the write, the release's last look at
// its queue and its close. The windows are widened by holding the socket
// calls of one side (tests/socket_hooks.hpp).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "common/deliver.hpp"
#include "common/gate.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "socket_hooks.hpp"
#include "syscall_faults.hpp"
#include "transport_fixture.hpp"

namespace release_gate_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport_test::bind_listener;
using transport_test::ScratchHome;

// Waits until `flag` is set, at most `limit`: whether it was.
bool wait_for(const std::atomic<bool>& flag, Clock::duration limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!flag.load()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

std::vector<std::string> spooled(std::string_view id, const ScratchHome& home) {
  std::vector<std::string> bodies;
  auto rows = common::spool::peek_all(id, home.vrelery());
  EXPECT_TRUE(rows) << rows.error().display();
  if (rows) {
    for (const auto& row : *rows) bodies.push_back(row.body);
  }
  return bodies;
}

std::string gate_text(const fs::path& perch) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(common::gate::gate_path(perch), ec))) return "";
  return selfcheck::read_file(common::gate::gate_path(perch));
}

// The sender's connect is held until the release closes the listening
// socket, and that close until the frame is written whole: the connection
// completes after the release's last look at its queue, and the close
// resets it. The sender learns that the release had begun and stores the
// message itself.
TEST(ReleaseGate, AFrameWrittenAsTheListeningSocketClosesIsSpooledOnce) {
  ScratchHome home;
  const std::string id = "perch-window";
  auto listener = bind_listener(id);
  ASSERT_TRUE(listener);
  const int port = listener->local_address().port();
  std::atomic<int> sender_fd{-1};
  std::atomic<bool> connecting{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> written{false};
  socket_hooks::Installed hooks({
      .before_connect =
          [&](int fd, const sockaddr* address) {
            if (socket_hooks::port_of(address) != port) return;
            sender_fd = fd;
            connecting = true;
            wait_for(closing);
          },
      .after_sendmsg = [&](int fd, long sent) { written = written || (fd == sender_fd && sent > 0); },
      .before_ioctl = nullptr,
      .before_close =
          [&](int fd) {
            if (socket_hooks::listening_port(fd) != port) return;
            closing = true;
            wait_for(written);
          },
      .fake_unacknowledged = nullptr,
  });
  std::thread sender([&] { common::deliver::deliver(id, "alice", "hello"); });
  const bool reached_connect = wait_for(connecting);
  listener.reset();
  sender.join();
  ASSERT_TRUE(reached_connect);
  EXPECT_TRUE(closing);
  EXPECT_TRUE(written);
  EXPECT_EQ(spooled(id, home), std::vector<std::string>{"hello"});
}

// The ordinary case beside it: a listener busy elsewhere (not waiting for a
// frame) is sent to without waiting for it; its next calls take some of the
// frames and its release spools the rest, each once.
TEST(ReleaseGate, SendersToAListenerBusyElsewhereDoNotWaitForIt) {
  ScratchHome home;
  const std::string id = "perch-busy";
  auto listener = bind_listener(id);
  ASSERT_TRUE(listener);
  constexpr int kSent = 20;
  constexpr std::size_t kTaken = 8;
  Clock::duration longest{};
  for (int n = 0; n < kSent; ++n) {
    const auto start = Clock::now();
    common::deliver::deliver(id, "alice", fmt::format("m{}", n));
    longest = std::max(longest, Clock::now() - start);
  }
  // Far below the wait for a listener's end of the connection.
  EXPECT_LT(longest, common::deliver::kTakenWait / 4);
  std::vector<std::string> found;
  for (std::size_t i = 0; i < kTaken; ++i) {
    auto payload = listener->blocking_until(Clock::now() + 2s);
    ASSERT_TRUE(payload);
    found.emplace_back(common::protocol::split_payload(*payload).body);
  }
  listener.reset();
  for (auto& body : spooled(id, home)) found.push_back(std::move(body));
  std::vector<std::string> expected;
  for (int n = 0; n < kSent; ++n) expected.push_back(fmt::format("m{}", n));
  EXPECT_EQ(found, expected);
}

// A message too long for the window of a connection the listener has not
// accepted: the sender does not wait for the listener, busy elsewhere past
// the send limit, to read it. The listener's system acknowledges the first
// bytes of a connection it has queued, and the rest follows once the
// listener accepts it, after the sender has closed its socket: the message
// is received once, and nothing is spooled; or, the listener released
// instead, the release reads the rest and spools the message once.
TEST(ReleaseGate, ALongMessageToAListenerBusyElsewhereDoesNotWaitForIt) {
  enum class Then { Reads, IsReleased };
  struct Case {
    const char* id;
    std::size_t bytes;
    Then then;
  };
  const Case cases[] = {{"perch-32k", std::size_t{32} << 10, Then::Reads},
                        {"perch-128k", std::size_t{128} << 10, Then::Reads},
                        {"perch-1m", std::size_t{1} << 20, Then::Reads},
                        {"perch-1m-released", std::size_t{1} << 20, Then::IsReleased}};
  ScratchHome home;
  std::vector<std::optional<common::listener::PerchListener>> listeners;
  for (const Case& c : cases) {
    listeners.push_back(bind_listener(c.id));
    ASSERT_TRUE(listeners.back());
  }
  const auto busy_until = Clock::now() + common::deliver::kSendTimeout + 500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto start = Clock::now();
    common::deliver::deliver(c.id, "alice", std::string(c.bytes, 'x'));
    EXPECT_LT(Clock::now() - start, 1s);
  }
  std::this_thread::sleep_until(busy_until);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    const std::string body(c.bytes, 'x');
    std::vector<std::string> left_in_spool;
    if (c.then == Then::Reads) {
      auto payload = listeners[i]->blocking_until(Clock::now() + 2s);
      ASSERT_TRUE(payload);
      EXPECT_TRUE(common::protocol::split_payload(*payload).body == body) << payload->size();
    } else {
      left_in_spool.push_back(body);
    }
    listeners[i].reset();
    const auto rows = spooled(c.id, home);
    EXPECT_EQ(rows.size(), left_in_spool.size());
    EXPECT_TRUE(rows == left_in_spool);
  }
}

enum class Spool { Writable, NotADatabase };

// A sender held after its write, before it looks at the gate again, until
// the release has ended: the release took its frame and stored it, and the
// sender stores nothing more; or the release could not store it, and the
// sender, told by the reset, stores the message itself or names it as not
// stored.
TEST(ReleaseGate, ASenderHeldAfterItsWriteLearnsWhatTheReleaseKept) {
  for (Spool spool : {Spool::Writable, Spool::NotADatabase}) {
    SCOPED_TRACE(spool == Spool::Writable ? "spool writable" : "spool not a database");
    ScratchHome home;
    const std::string id = "perch-held";
    const std::string garbage(8192, '\x7f');
    if (spool == Spool::NotADatabase) {
      fs::create_directories(home.vrelery() / id);
      selfcheck::write_file(home.vrelery() / id / "spool.db", garbage);
    }
    auto listener = bind_listener(id);
    ASSERT_TRUE(listener);
    const int port = listener->local_address().port();
    std::atomic<int> sender_fd{-1};
    std::atomic<bool> at_check{false};
    std::atomic<bool> released{false};
    socket_hooks::Installed hooks({
        .before_connect =
            [&](int fd, const sockaddr* address) {
              if (socket_hooks::port_of(address) == port) sender_fd = fd;
            },
        .after_sendmsg = nullptr,
        .before_ioctl =
            [&](int fd, unsigned long request) {
              if (fd != sender_fd || request != SIOCOUTQ || at_check.exchange(true)) return;
              wait_for(released);
            },
        .before_close = nullptr,
        .fake_unacknowledged = nullptr,
    });
    std::string sender_errors;
    std::thread sender([&] {
      platform::console::Capture capture;
      common::deliver::deliver(id, "alice", "held");
      sender_errors = capture.err_text();
    });
    const bool reached_check = wait_for(at_check);
    {
      platform::console::Capture release_output;
      listener.reset();
    }
    released = true;
    sender.join();
    ASSERT_TRUE(reached_check);
    if (spool == Spool::Writable) {
      EXPECT_EQ(spooled(id, home), std::vector<std::string>{"held"});
      EXPECT_EQ(sender_errors, "");
    } else {
      EXPECT_EQ(sender_errors,
                fmt::format("[deliver] message from alice to {} not stored: file is not a database\n", id));
      EXPECT_EQ(selfcheck::read_file(home.vrelery() / id / "spool.db"), garbage);
    }
  }
}

// While the release cannot withdraw the registry row (another writer holds
// the registry), a sender still finds the row: the gate, closed first, sends
// the message to the spool without a connection to the closing listener.
TEST(ReleaseGate, ARowTheReleaseCannotWithdrawYetLeadsToTheSpool) {
  ScratchHome home;
  const std::string id = "perch-row-held";
  auto listener = bind_listener(id);
  ASSERT_TRUE(listener);
  const fs::path perch = home.vrelery() / id;
  const int port = listener->local_address().port();
  std::atomic<int> connects{0};
  socket_hooks::Installed hooks({
      .before_connect =
          [&](int, const sockaddr* address) {
            if (socket_hooks::port_of(address) == port) ++connects;
          },
      .after_sendmsg = nullptr,
      .before_ioctl = nullptr,
      .before_close = nullptr,
      .fake_unacknowledged = nullptr,
  });
  auto holder = common::sqlite::Database::open(home.vrelery() / ".registry");
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  std::thread release([&] { listener.reset(); });
  const auto until = Clock::now() + 10s;
  while (!gate_text(perch).starts_with("closed ") && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gate_text(perch).starts_with("closed ")) << gate_text(perch);
  EXPECT_TRUE(common::registry::lookup_address(id, home.vrelery()));
  common::deliver::deliver(id, "alice", "while withdrawing");
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  release.join();
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(spooled(id, home), std::vector<std::string>{"while withdrawing"});
  EXPECT_EQ(gate_text(perch), "");
}

// A gate the release cannot close by a rename (the writers' turn still held
// past its wait, no room for the sibling) is closed in place: a sender that
// holds it and one that looks at it now both learn of the release, as they
// would not from a gate that is gone.
TEST(ReleaseGate, AGateThatCannotBeRenamedIsClosedInPlace) {
  enum class Fault { TurnHeld, NoSpace };
  for (Fault fault : {Fault::TurnHeld, Fault::NoSpace}) {
    SCOPED_TRACE(fault == Fault::TurnHeld ? "turn held" : "no space");
    ScratchHome home;
    const fs::path perch = home.vrelery() / "perch-in-place";
    const std::string address = "127.0.0.1:4242";
    fs::create_directories(home.vrelery());
    auto gate = common::gate::ListenerGate::open(perch, address, std::nullopt);
    ASSERT_TRUE(gate.has_gate());
    const auto holder = common::gate::SenderGate::look(perch, address);
    ASSERT_EQ(holder.found(), common::gate::Found::Open);
    ASSERT_TRUE(holder.still_open());
    {
      std::optional<syscall_faults::FailEvery> no_space;
      std::optional<platform::IoResult<std::optional<platform::replace::WriterLock>>> turn;
      if (fault == Fault::NoSpace) {
        no_space.emplace("rename", ENOSPC);
      } else {
        turn.emplace(common::vrelery::lock_atomic_writes(common::gate::gate_path(perch)));
        ASSERT_TRUE(*turn && **turn);
      }
      gate.close(Clock::now() + 50ms);
    }
    EXPECT_EQ(gate_text(perch), "closed " + address);
    EXPECT_FALSE(holder.still_open());
    EXPECT_EQ(common::gate::SenderGate::look(perch, address).found(), common::gate::Found::Closed);
    gate.remove(std::nullopt);
    EXPECT_FALSE(fs::exists(perch));
  }
}

// A frame not one byte of which the listener's system has acknowledged yet:
// a stream that ends first (the listener reset it) did not deliver it, and
// the sender stores the message; a stream that stays up unacknowledged holds
// the sender no longer than its send limit, and the frame then counts as
// taken, so that it is never stored twice.
TEST(ReleaseGate, AFrameLeftUnacknowledgedIsTakenOnlyWhileItsStreamStaysUp) {
  enum class Peer { Resets, StaysSilent };
  for (Peer peer : {Peer::Resets, Peer::StaysSilent}) {
    SCOPED_TRACE(peer == Peer::Resets ? "the peer resets" : "the peer stays silent");
    ScratchHome home;
    const std::string id = "perch-unacknowledged";
    fs::create_directories(home.vrelery());
    auto raw = platform::socket::TcpListener::bind_loopback();
    ASSERT_TRUE(raw);
    auto address = raw->local_address();
    ASSERT_TRUE(address);
    ASSERT_TRUE(common::registry::register_agent(id, *address, home.vrelery()));
    auto gate =
        common::gate::ListenerGate::open(home.vrelery() / id, address->text(), std::nullopt);
    ASSERT_TRUE(gate.has_gate());
    // The whole frame, reported as outstanding.
    const int frame_bytes =
        static_cast<int>(4 + common::protocol::format_payload("alice", "unacknowledged").size());
    std::atomic<int> looks{0};
    socket_hooks::Installed hooks({
        .before_connect = nullptr,
        .after_sendmsg = nullptr,
        .before_ioctl = nullptr,
        .before_close = nullptr,
        .fake_unacknowledged =
            [&](int fd) -> std::optional<int> {
              if (socket_hooks::peer_port(fd) != address->port()) return std::nullopt;
              if (looks++ == 0 && peer == Peer::Resets) {
                auto accepted = raw->accept_waiting();
                EXPECT_TRUE(accepted && *accepted);
                if (accepted && *accepted) (*accepted)->reset();
              }
              return frame_bytes;
            },
    });
    const auto start = Clock::now();
    common::deliver::deliver(id, "alice", "unacknowledged");
    const auto took = Clock::now() - start;
    EXPECT_GE(looks, 1);
    if (peer == Peer::Resets) {
      EXPECT_EQ(spooled(id, home), std::vector<std::string>{"unacknowledged"});
    } else {
      EXPECT_EQ(spooled(id, home), std::vector<std::string>{});
      EXPECT_GE(took, common::deliver::kSendTimeout - 100ms);
      EXPECT_LT(took, common::deliver::kSendTimeout + 1s);
    }
  }
}

// A listener that makes no gate (one that knows nothing of it) is sent to as
// before: the frame is received, nothing is spooled. A gate that cannot be
// read as one (a FIFO) holds no sender: it waits for the listener's end of
// the connection, which its next call gives.
TEST(ReleaseGate, ListenersWithoutAReadableGateAreSentTo) {
  enum class Gate { Missing, Fifo };
  for (Gate gate : {Gate::Missing, Gate::Fifo}) {
    SCOPED_TRACE(gate == Gate::Missing ? "no gate" : "a FIFO in the gate's place");
    ScratchHome home;
    const std::string id = "perch-older";
    auto listener = bind_listener(id);
    ASSERT_TRUE(listener);
    const fs::path path = common::gate::gate_path(home.vrelery() / id);
    ASSERT_TRUE(fs::remove(path));
    if (gate == Gate::Fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    std::optional<std::string> received;
    std::thread receiver([&] { received = listener->blocking_until(Clock::now() + 5s); });
    common::deliver::deliver(id, "alice", "hello");
    receiver.join();
    ASSERT_TRUE(received);
    EXPECT_EQ(common::protocol::split_payload(*received).body, "hello");
    listener.reset();
    EXPECT_EQ(spooled(id, home), std::vector<std::string>{});
  }
}

// The gate is the system's own file in the perch: bind puts it in place of
// whatever is there (a stale gate of a killed listener, a link, a FIFO),
// never through it, and the release removes it with the perch directory
// when bind made that directory, and only then.
TEST(ReleaseGate, TheGateIsReplacedAtBindAndRemovedAtRelease) {
  enum class Before { NoPerch, Record, StaleGate, Link, Fifo };
  struct Case {
    Before before;
    const char* name;
  };
  for (const Case& c : {Case{Before::NoPerch, "no perch directory"}, Case{Before::Record, "a perch record"},
                        Case{Before::StaleGate, "a stale gate"}, Case{Before::Link, "a link"},
                        Case{Before::Fifo, "a FIFO"}}) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    const std::string id = "perch-gate";
    const fs::path perch = home.vrelery() / id;
    const fs::path path = common::gate::gate_path(perch);
    const fs::path outside = home.path() / "outside";
    selfcheck::write_file(outside, "kept");
    if (c.before != Before::NoPerch) fs::create_directories(perch);
    if (c.before == Before::Record) selfcheck::write_file(perch / "info.json", "{}");
    if (c.before == Before::StaleGate) selfcheck::write_file(path, "open 127.0.0.1:9");
    if (c.before == Before::Link) fs::create_symlink(outside, path);
    if (c.before == Before::Fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    auto listener = bind_listener(id);
    ASSERT_TRUE(listener);
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(gate_text(perch), "open " + listener->local_address().text());
    listener.reset();
    EXPECT_EQ(selfcheck::read_file(outside), "kept");
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path, ec)));
    if (c.before == Before::NoPerch) {
      EXPECT_FALSE(fs::exists(perch));
    } else {
      ASSERT_TRUE(fs::is_directory(perch));
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(perch)) left.push_back(entry.path().filename().string());
      EXPECT_EQ(left, c.before == Before::Record ? std::vector<std::string>{"info.json"} : std::vector<std::string>{});
    }
  }
}

// Another process holds the gate's writers' turn (a writer frozen part-way,
// say): bind waits for it only within its bound, and the listener goes
// without a gate. The stale gate in its place is removed, so that it speaks
// for no one, and a sender reaches the listener as one without a gate.
TEST(ReleaseGate, ABindWhileAnotherProcessHoldsTheGatesTurnGoesWithoutAGate) {
  ScratchHome home;
  const std::string id = "perch-turn-held";
  const fs::path perch = home.vrelery() / id;
  fs::create_directories(perch);
  selfcheck::write_file(common::gate::gate_path(perch), "open 127.0.0.1:9");
  struct Turn {
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
  };
  test_child::Shared<Turn> turn;
  test_child::Child holder([&] {
    auto lock = common::vrelery::lock_atomic_writes(common::gate::gate_path(perch));
    if (!lock || !*lock) return std::string("<not locked>");
    turn->held = true;
    const auto until = Clock::now() + 5s;
    while (!turn->done.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return std::string("held");
  });
  ASSERT_TRUE(wait_for(turn->held)) << holder.result();
  const auto start = Clock::now();
  auto listener = bind_listener(id);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(listener);
  EXPECT_LT(took, 1s);
  EXPECT_EQ(gate_text(perch), "");
  std::optional<std::string> received;
  std::thread receiver([&] { received = listener->blocking_until(Clock::now() + 5s); });
  common::deliver::deliver(id, "alice", "hello");
  receiver.join();
  turn->done = true;
  EXPECT_EQ(holder.result(), "held");
  ASSERT_TRUE(received);
  EXPECT_EQ(common::protocol::split_payload(*received).body, "hello");
  listener.reset();
  EXPECT_EQ(spooled(id, home), std::vector<std::string>{});
}

// SQLite's open of spool.db in `perch`, while armed: the perch directory
// is removed just before it, as a release of the perch's listener removes
// the directory it made for its gate.
struct SpoolOpenHook {
  static inline sqlite3_syscall_ptr real = nullptr;
  static inline std::string perch;
  static inline int removed = 0;
  static int open(const char* path, int flags, int mode) {
    if (!perch.empty() && std::string_view(path) == perch + "/spool.db" && removed == 0) {
      removed += ::rmdir(perch.c_str()) == 0 ? 1 : 0;
    }
    return reinterpret_cast<int (*)(const char*, int, int)>(real)(path, flags, mode);
  }
};

// A perch directory that a release removes between the spool's making it
// and its open of spool.db is made again: the first message is stored.
TEST(ReleaseGate, APerchDirectoryRemovedAsItsSpoolIsMadeIsMadeAgain) {
  ScratchHome home;
  const std::string id = "perch-coming-and-going";
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  ASSERT_NE(vfs, nullptr);
  SpoolOpenHook::real = vfs->xGetSystemCall(vfs, "open");
  SpoolOpenHook::perch = (home.vrelery() / id).string();
  SpoolOpenHook::removed = 0;
  ASSERT_EQ(vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&SpoolOpenHook::open)),
            SQLITE_OK);
  auto stored = common::spool::spool_message(id, "", "first", home.vrelery());
  vfs->xSetSystemCall(vfs, "open", SpoolOpenHook::real);
  SpoolOpenHook::perch.clear();
  EXPECT_EQ(SpoolOpenHook::removed, 1);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(spooled(id, home), std::vector<std::string>{"first"});
}

}  // namespace

}  // namespace release_gate_test
