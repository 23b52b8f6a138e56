// The listener's release under load: senders that keep coming while it
// drains, a deep backlog beside other writers of the spool, large frames in
// flight, a spool or a lock held by another process, frames that only
// announce their length, a short or full descriptor table, failed accepts,
// and readers and writers of the perch record.
#include "common/listener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "common/deliver.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/stop.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "syscall_faults.hpp"
#include "transport_fixture.hpp"

namespace listener_release_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::listener::PerchListener;
using Clock = std::chrono::steady_clock;
using platform::socket::TcpStream;
using transport_test::bind_listener;
using transport_test::connect_to;
using transport_test::ScratchHome;
using test_child::Shared;

// The payloads of the perch's spool, as their bodies.
std::vector<common::spool::PeekRow> spooled(std::string_view id, const ScratchHome& home) {
  auto rows = common::spool::peek_all(id, home.vrelery());
  EXPECT_TRUE(rows) << rows.error().display();
  return rows ? std::move(*rows) : std::vector<common::spool::PeekRow>{};
}

// A number read from the start of a child's text; -1 when there is none.
long number_at(const std::string& text, std::size_t index) {
  std::istringstream in(text);
  long value = -1;
  for (std::size_t i = 0; i <= index; ++i) {
    if (!(in >> value)) return -1;
  }
  return value;
}

// A field of /proc/self/status in KiB ("VmHWM", "VmSize"); -1 when missing.
long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

enum class SpoolAt { BeforeRelease, ByRelease };

struct Race {
  std::atomic<int> open_round{-1};  // the round whose listener takes frames
  std::atomic<bool> stop{false};
};

// Four processes of two threads each deliver as fast as they can to the perch
// of the present round, while in each of 30 rounds a listener of that perch
// takes 20 frames and is then released; the deliveries under way when the
// release starts go on through it, and the senders wait for the next round
// before they start another. Every delivery that returned was
// either written to a listener or stored in the spool by the sender itself,
// so each is found exactly once among the frames received and the rows
// spooled. Each round has a perch of its own, whose spool is made before its
// release, or left to be made by it.
TEST(ListenerRelease, DeliveriesDuringTheReleaseAreReceivedOrSpooledOnce) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kRounds = 30;
  constexpr std::size_t kTakenPerRound = 20;
  auto id_of = [](int round) { return fmt::format("perch-race-{}", round); };
  auto body_of = [](int p, int t, long n) { return fmt::format("p{}t{}n{}", p, t, n); };
  for (SpoolAt at : {SpoolAt::BeforeRelease, SpoolAt::ByRelease}) {
    SCOPED_TRACE(at == SpoolAt::BeforeRelease ? "spool made before the release" : "spool made by the release");
    ScratchHome home;
    if (at == SpoolAt::BeforeRelease) {
      for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(common::spool::pending_count(id_of(round), home.vrelery()));
      }
    }
    Shared<Race> race;
    std::vector<std::unique_ptr<test_child::Child>> senders;
    for (int p = 0; p < kProcesses; ++p) {
      senders.push_back(std::make_unique<test_child::Child>([&, p] {
        std::vector<long> counts(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            for (long n = 0; !race->stop.load();) {
              const int round = race->open_round.load();
              if (round < 0) {
                std::this_thread::sleep_for(100us);
                continue;
              }
              common::deliver::deliver(id_of(round), "", body_of(p, t, n));
              counts[static_cast<std::size_t>(t)] = ++n;
            }
          });
        }
        for (auto& thread : threads) thread.join();
        return fmt::format("{}", fmt::join(counts, " "));
      }));
    }
    std::vector<std::string> received;
    const auto give_up = Clock::now() + 120s;
    Clock::duration longest_release{};
    for (int round = 0; round < kRounds; ++round) {
      auto listener = bind_listener(id_of(round));
      if (!listener) break;
      race->open_round = round;
      const std::size_t goal = received.size() + kTakenPerRound;
      while (received.size() < goal && Clock::now() < give_up) {
        if (auto payload = listener->blocking_until(Clock::now() + 500ms)) received.push_back(*payload);
      }
      // The deliveries under way go on through the release; no new one starts.
      race->open_round = -1;
      const auto start = Clock::now();
      listener.reset();
      longest_release = std::max(longest_release, Clock::now() - start);
    }
    race->stop = true;
    std::vector<std::string> counts;
    for (auto& sender : senders) counts.push_back(sender->result());  // every delivery has returned
    EXPECT_EQ(received.size(), kRounds * kTakenPerRound);

    std::map<std::string, int> found;
    for (const auto& payload : received) {
      ++found[std::string(common::protocol::split_payload(payload).body)];
    }
    std::size_t spooled_rows = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& row : spooled(id_of(round), home)) {
        ++found[row.body];
        ++spooled_rows;
      }
    }
    long made = 0;
    long lost = 0;
    long repeated = 0;
    for (int p = 0; p < kProcesses; ++p) {
      const std::string& text = counts[static_cast<std::size_t>(p)];
      for (int t = 0; t < kThreads; ++t) {
        const long count = number_at(text, static_cast<std::size_t>(t));
        ASSERT_GT(count, 0) << "sender " << p << ": " << text;
        for (long n = 0; n < count; ++n) {
          auto it = found.find(body_of(p, t, n));
          ++made;
          if (it == found.end()) {
            ++lost;
            continue;
          }
          repeated += it->second > 1 ? 1 : 0;
          found.erase(it);
        }
      }
    }
    const std::string figures =
        fmt::format("deliveries {}: received {}, spooled {}, lost {}, repeated {}; longest release {:.3f} s",
                    made, received.size(), spooled_rows, lost, repeated, seconds(longest_release));
    std::printf("[ figures  ] %s\n", figures.c_str());
    std::fflush(stdout);  // before any fork copies the buffer
    EXPECT_EQ(lost, 0) << figures;
    EXPECT_EQ(repeated, 0) << figures;
    EXPECT_TRUE(found.empty()) << found.size() << " frames no sender made, " << figures;
  }
}

struct Hold {
  std::atomic<bool> locked{false};
};

// The connections the kernel queues for a listener that does not accept.
long backlog_limit() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long limit = -1;
  in >> limit;
  return std::min<long>(limit, SOMAXCONN);
}

struct Writers {
  std::atomic<bool> stop{false};
  std::atomic<long> stored{0};
};

// A backlog of connections, each with its whole frame sent, is released
// while 8 other processes store messages in the same spool as fast as they
// can: every queued frame is spooled, once, and the release ends within its
// ceiling.
TEST(ListenerRelease, ADeepBacklogIsSpooledWholeBesideOtherWriters) {
  constexpr int kWriters = 8;
  constexpr int kQueued = 2400;
  ASSERT_GT(backlog_limit(), kQueued) << "the kernel would not queue the connections";
  const std::string id = "perch-deep";
  ScratchHome home;
  ASSERT_TRUE(common::spool::pending_count(id, home.vrelery()));
  auto listener = bind_listener(id);
  ASSERT_TRUE(listener);
  for (int i = 0; i < kQueued; ++i) {
    auto stream = connect_to(*listener);
    ASSERT_TRUE(common::protocol::send_message(stream, "deep", fmt::format("q{}", i)));
  }
  Shared<Writers> writers;
  std::vector<std::unique_ptr<test_child::Child>> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(std::make_unique<test_child::Child>([&] {
      long failed = 0;
      while (!writers->stop.load()) {
        failed += common::spool::spool_message(id, "other", "other", home.vrelery()) ? 0 : 1;
        ++writers->stored;
      }
      return fmt::format("{}", failed);
    }));
  }
  const auto give_up = Clock::now() + 30s;
  while (writers->stored.load() < 4 * kWriters && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  const long before = writers->stored.load();
  const auto start = Clock::now();
  listener.reset();
  const auto elapsed = Clock::now() - start;
  const long beside = writers->stored.load() - before;
  writers->stop = true;
  for (auto& child : children) EXPECT_EQ(child->result(), "0");

  std::map<std::string, int> found;
  for (const auto& row : spooled(id, home)) {
    if (row.from_id == "deep") ++found[row.body];
  }
  long lost = 0;
  long repeated = 0;
  for (int i = 0; i < kQueued; ++i) {
    const auto it = found.find(fmt::format("q{}", i));
    lost += it == found.end() ? 1 : 0;
    repeated += it != found.end() && it->second > 1 ? 1 : 0;
  }
  const std::string figures =
      fmt::format("queued {}: spooled {}, lost {}, repeated {}; release {:.2f} s, {} stores of others during it",
                  kQueued, found.size(), lost, repeated, seconds(elapsed), beside);
  std::printf("[ figures  ] %s\n", figures.c_str());
  std::fflush(stdout);  // before any fork copies the buffer
  EXPECT_GE(before, 4 * kWriters) << figures;
  EXPECT_EQ(lost, 0) << figures;
  EXPECT_EQ(repeated, 0) << figures;
  EXPECT_EQ(found.size(), static_cast<std::size_t>(kQueued)) << figures;
  EXPECT_LT(elapsed, common::listener::kReleaseCeiling) << figures;
}

// A child that holds the spool's write lock (an open BEGIN IMMEDIATE) for
// `hold`, or until it is killed; returns once the lock is held.
std::unique_ptr<test_child::Child> hold_spool(const std::string& id, const ScratchHome& home,
                                              Clock::duration hold, const Shared<Hold>& shared) {
  auto holder = std::make_unique<test_child::Child>([&, hold] {
    auto db = common::spool::open_spool(id, home.vrelery());
    if (!db || !db->exec("BEGIN IMMEDIATE")) return std::string("<not locked>");
    shared->locked = true;
    std::this_thread::sleep_for(hold);
    return db->exec("COMMIT") ? std::string("held") : std::string("<commit failed>");
  });
  const auto give_up = Clock::now() + 30s;
  while (!shared->locked.load() && holder->running() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  return holder;
}

// What a release took and what it wrote on standard error.
struct Released {
  Clock::duration elapsed{};
  std::string errors;
};

// Drops the listener, timing its release.
Released release(std::optional<PerchListener>& listener) {
  platform::console::Capture capture;
  const auto start = Clock::now();
  listener.reset();
  return Released{Clock::now() - start, capture.err_text()};
}

// Another process holds the spool's write lock while three frames wait in
// the backlog. Held past the busy timeout, though not until the ceiling,
// every frame is spooled once the lock is free; held past the ceiling, the
// frames are dropped with one line on standard error, and the release ends
// by the ceiling and one last write.
TEST(ListenerRelease, FramesWaitOutASpoolHeldByAnotherWriter) {
  using common::listener::kReleaseCeiling;
  using common::sqlite::kBusyTimeout;
  struct Case {
    const char* label;
    Clock::duration hold;
    std::size_t spooled;
    bool dropped;
  };
  const Case cases[] = {
      {"held past the busy timeout", kBusyTimeout + 1s, 3, false},
      {"held past the ceiling", kReleaseCeiling + 2 * kBusyTimeout + 5s, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "perch-held";
    ScratchHome home;
    ASSERT_TRUE(common::spool::pending_count(id, home.vrelery()));
    auto listener = bind_listener(id);
    ASSERT_TRUE(listener);
    for (int i = 0; i < 3; ++i) common::deliver::deliver(id, "", fmt::format("queued {}", i));
    Shared<Hold> hold;
    auto holder = hold_spool(id, home, c.hold, hold);
    ASSERT_TRUE(hold->locked.load()) << holder->result();
    const auto [elapsed, errors] = release(listener);
    holder->kill(SIGKILL);
    (void)holder->result();
    const auto rows = spooled(id, home);
    std::printf("[ figures  ] %s: spooled %zu of 3, release %.2f s\n", c.label, rows.size(), seconds(elapsed));
    std::fflush(stdout);  // before any fork copies the buffer
    EXPECT_EQ(rows.size(), c.spooled);
    if (c.dropped) {
      EXPECT_TRUE(errors.starts_with("[listener] perch perch-held: 3 frames dropped, the spool could not be written: "))
          << errors;
      EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    } else {
      EXPECT_EQ(errors, "");
    }
    EXPECT_LT(elapsed, kReleaseCeiling + kBusyTimeout + 2s);
  }
}

// The bodies of the perch's spool, in their order.
std::vector<std::string> spooled_bodies(std::string_view id, const ScratchHome& home) {
  std::vector<std::string> bodies;
  for (const auto& row : spooled(id, home)) bodies.push_back(row.body);
  return bodies;
}

// The queued bodies "queued 0" .. "queued {count - 1}".
std::vector<std::string> queued_bodies(std::size_t count) {
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < count; ++i) bodies.push_back(fmt::format("queued {}", i));
  return bodies;
}

// The state root can no longer be made once the listener is bound, so the
// marker's step after each stored write stops the program: the write still
// counts as stored. Every frame is stored once, nothing is named as dropped,
// and the release ends at once.
TEST(ListenerRelease, AStoredWriteWhoseMarkerStopsIsNotWrittenAgain) {
  for (std::size_t queued : {1, 3}) {
    SCOPED_TRACE(fmt::format("{} frames queued", queued));
    const std::string id = "perch-unmarked";
    ScratchHome home;
    ASSERT_TRUE(common::spool::pending_count(id, home.vrelery()));
    auto listener = bind_listener(id);
    ASSERT_TRUE(listener);
    for (const auto& body : queued_bodies(queued)) common::deliver::deliver(id, "", body);
    Released released;
    {
      transport_test::UnmakeableStateRoot unmakeable(home.path());
      ASSERT_THROW(common::vrelery::vrelery_dir(), common::Stop);
      released = release(listener);
    }
    const auto& [elapsed, errors] = released;
    const auto bodies = spooled_bodies(id, home);
    std::printf("[ figures  ] %zu queued, marker stops: %zu rows, release %.3f s\n", queued, bodies.size(),
                seconds(elapsed));
    std::fflush(stdout);  // before any fork copies the buffer
    EXPECT_EQ(bodies, queued_bodies(queued));
    EXPECT_EQ(errors, "");
    EXPECT_LT(elapsed, 2s);
  }
}

// A spool.db of 8 KiB that is not a database: waiting mends nothing, so the
// first failed write is final. The release ends at once and names as
// dropped, with the error, the frames of that write and those still queued
// behind it (more than it holds open at once), and leaves the file as it was.
TEST(ListenerRelease, ASpoolThatIsNotADatabaseDropsTheFramesAtOnce) {
  const std::size_t counts[] = {1, 5, common::listener::kReleaseMaxOpen + 40};
  for (std::size_t queued : counts) {
    SCOPED_TRACE(fmt::format("{} frames queued", queued));
    const std::string id = "perch-garbage";
    ScratchHome home;
    fs::create_directories(home.vrelery() / id);
    std::string garbage(8192, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251 + 1);
    const fs::path file = home.vrelery() / id / "spool.db";
    selfcheck::write_file(file, garbage);
    auto listener = bind_listener(id);
    ASSERT_TRUE(listener);
    for (const auto& body : queued_bodies(queued)) common::deliver::deliver(id, "", body);
    const auto [elapsed, errors] = release(listener);
    std::printf("[ figures  ] %zu queued, spool not a database: release %.3f s, %s", queued, seconds(elapsed),
                errors.c_str());
    std::fflush(stdout);  // before any fork copies the buffer
    EXPECT_EQ(errors, fmt::format("[listener] perch {}: {} frames dropped, the spool could not be written: "
                                  "file is not a database\n",
                                  id, queued));
    EXPECT_LT(elapsed, 2s);
    EXPECT_EQ(selfcheck::read_file(file), garbage);
  }
}

// Senders connected before the release each write one 12 MiB frame (more
// than the socket buffers take in before the release reads) with a blocking
// send while the listener is dropped, and another process holds the
// spool's write lock for longer than the read limit, so the release's first
// spool write waits that long: every frame whose send returned is still
// spooled, and the release ends within its ceiling.
TEST(ListenerRelease, LargeFramesInFlightAtTheReleaseAreAllKept) {
  constexpr int kSenders = 8;
  const std::string body(std::size_t{12} << 20, 'x');
  const std::string id = "perch-large";
  ScratchHome home;
  ASSERT_TRUE(common::spool::pending_count(id, home.vrelery()));
  auto listener = bind_listener(id);
  ASSERT_TRUE(listener);
  std::vector<TcpStream> streams;
  for (int i = 0; i < kSenders; ++i) streams.push_back(connect_to(*listener));
  Shared<Hold> hold;
  test_child::Child holder([&] {
    auto db = common::spool::open_spool(id, home.vrelery());
    if (!db || !db->exec("BEGIN IMMEDIATE")) return std::string("<not locked>");
    hold->locked = true;
    std::this_thread::sleep_for(common::listener::kFrameReadLimit + 1s);
    return db->exec("COMMIT") ? std::string("held") : std::string("<commit failed>");
  });
  const auto give_up = Clock::now() + 30s;
  while (!hold->locked.load() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(hold->locked.load()) << holder.result();
  std::atomic<bool> go{false};
  std::vector<char> sent(kSenders, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      go.wait(false);
      const auto index = static_cast<std::size_t>(i);
      sent[index] = common::protocol::send_message(streams[index], fmt::format("s{}", i), body) ? 1 : 0;
    });
  }
  go = true;
  go.notify_all();
  const auto start = Clock::now();
  listener.reset();
  const auto elapsed = Clock::now() - start;
  for (auto& thread : threads) thread.join();

  std::map<std::string, int> kept;
  long spooled_frames = 0;
  EXPECT_EQ(holder.result(), "held");
  for (const auto& row : spooled(id, home)) {
    if (row.body == body) ++kept[row.from_id];
    ++spooled_frames;
  }
  long returned = 0;
  long lost = 0;
  for (int i = 0; i < kSenders; ++i) {
    if (!sent[static_cast<std::size_t>(i)]) continue;
    ++returned;
    const auto it = kept.find(fmt::format("s{}", i));
    lost += it == kept.end() ? 1 : 0;
    EXPECT_TRUE(it == kept.end() || it->second == 1) << "s" << i;
  }
  const std::string figures = fmt::format("sends returned {} of {}: spooled {}, lost {}, release {:.2f} s",
                                          returned, kSenders, spooled_frames, lost, seconds(elapsed));
  std::printf("[ figures  ] %s\n", figures.c_str());
  std::fflush(stdout);  // before any fork copies the buffer
  EXPECT_EQ(lost, 0) << figures;
  EXPECT_LT(elapsed, common::listener::kReleaseCeiling + 5s) << figures;
}

// 128 connections that announce 16 MiB each and send nothing more: the
// release's peak resident memory grows by little, and (outside the
// sanitizers, which reserve address space of their own) under an
// address-space limit of one more GiB it does not end its process.
TEST(ListenerRelease, AnnouncedLengthsAreNotAllocated) {
  ScratchHome home;
  test_child::Child child([] {
    auto listener = bind_listener("perch-announce");
    if (!listener) return std::string("<not bound>");
    std::vector<TcpStream> peers;
    for (int i = 0; i < 128; ++i) {
      peers.push_back(connect_to(*listener));
      if (!peers.back().write_all(std::string{'\x01', '\0', '\0', '\0'})) return std::string("<write failed>");
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const auto limit = static_cast<rlim_t>(status_kib("VmSize") + (1L << 20)) * 1024;
    const rlimit address_space{limit, limit};
    if (::setrlimit(RLIMIT_AS, &address_space) != 0) return std::string("<setrlimit failed>");
#endif
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // the peak resident set starts again from the present one
      if (!reset.flush()) return std::string("<cannot reset the peak resident set>");
    }
    const long before = status_kib("VmHWM");
    listener.reset();
    return fmt::format("{}", (status_kib("VmHWM") - before) / 1024);
  });
  const std::string& text = child.result();
  const long growth_mib = number_at(text, 0);
  std::printf("[ figures  ] peak resident growth of the release: %s MiB\n", text.c_str());
  std::fflush(stdout);  // before any fork copies the buffer
  ASSERT_GE(growth_mib, 0) << text;
  EXPECT_LT(growth_mib, 64) << text;
}

// A release whose process has no descriptor left: accept fails with EMFILE,
// which ends the taking of connections at once instead of being retried
// until the read limit runs out.
TEST(ListenerRelease, FullDescriptorTableDoesNotSpin) {
  ScratchHome home;
  test_child::Child child([] {
    auto listener = bind_listener("perch-fds");
    if (!listener) return std::string("<not bound>");
    for (int i = 0; i < 3; ++i) common::deliver::deliver("perch-fds", "", fmt::format("queued {}", i));
    const rlimit files{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return std::string("<setrlimit failed>");
    const int first = ::open("/dev/null", O_RDONLY);
    while (first >= 0 && ::dup(first) >= 0) {
    }
    if (errno != EMFILE) return fmt::format("<not full: {}>", std::strerror(errno));
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    listener.reset();
    return fmt::format("{:.3f} {:.3f}", cpu_seconds() - cpu_start, seconds(Clock::now() - start));
  });
  const std::string& text = child.result();
  std::printf("[ figures  ] release with a full descriptor table: cpu s, wall s: %s\n", text.c_str());
  std::fflush(stdout);  // before any fork copies the buffer
  std::istringstream in(text);
  double cpu = -1;
  double wall = -1;
  ASSERT_TRUE(in >> cpu >> wall) << text;
  EXPECT_LT(cpu, seconds(common::listener::kFrameReadLimit) / 4) << text;
}

// Leaves `spare` descriptors free under a limit of 256: false when the table
// could not be filled.
bool leave_spare(int spare) {
  const rlimit files{256, 256};
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  std::vector<int> taken;
  for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::dup(fd)) taken.push_back(fd);
  if (errno != EMFILE || static_cast<int>(taken.size()) < spare) return false;
  for (int i = 0; i < spare; ++i) ::close(taken[taken.size() - 1 - static_cast<std::size_t>(i)]);
  return true;
}

// Short of descriptors, the release keeps enough for its spool writes: with
// 40 to spare it holds fewer connections open than that, and an accept that
// fails with EMFILE or ENFILE while connections are open waits for one of
// them to close. Every queued frame is spooled.
TEST(ListenerRelease, ShortOfDescriptorsEveryQueuedFrameIsSpooled) {
  struct Case {
    const char* label;
    int queued;
    int spare;         // descriptors left free before the release; 0: no limit
    int accept_error;  // of the third accept; 0: none
  };
  const Case cases[] = {
      {"40 descriptors to spare", 60, 40, 0},
      {"EMFILE on the third accept", 6, 0, EMFILE},
      {"ENFILE on the third accept", 6, 0, ENFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchHome home;
    const std::string id = "perch-short";
    test_child::Child child([&] {
      auto listener = bind_listener(id);
      if (!listener) return std::string("<not bound>");
      for (int i = 0; i < c.queued; ++i) common::deliver::deliver(id, "", fmt::format("queued {}", i));
      if (c.spare > 0 && !leave_spare(c.spare)) return fmt::format("<not filled: {}>", std::strerror(errno));
      std::optional<syscall_faults::FailEvery> fault;
      if (c.accept_error != 0) fault.emplace("accept4", c.accept_error, 1, 2);
      listener.reset();
      return std::string("released");
    });
    ASSERT_EQ(child.result(), "released");
    const auto rows = spooled(id, home);
    std::printf("[ figures  ] %s: spooled %zu of %d\n", c.label, rows.size(), c.queued);
    std::fflush(stdout);  // before any fork copies the buffer
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(c.queued));
  }
}

// The spool's files cannot be opened for want of a descriptor until another
// thread closes some, 300 ms into the release: the write that failed so is
// tried again, and every frame is stored once the table has room.
TEST(ListenerRelease, AWriteShortOfDescriptorsIsTriedAgain) {
  ScratchHome home;
  const std::string id = "perch-no-fds";
  ASSERT_TRUE(common::spool::pending_count(id, home.vrelery()));
  test_child::Child child([&] {
    auto listener = bind_listener(id);
    if (!listener) return std::string("<not bound>");
    for (const auto& body : queued_bodies(3)) common::deliver::deliver(id, "", body);
    const rlimit files{256, 256};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return std::string("<setrlimit failed>");
    std::vector<int> taken;
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::dup(fd)) taken.push_back(fd);
    if (errno != EMFILE || taken.size() < 64) return fmt::format("<not filled: {}>", std::strerror(errno));
    // One for the connection, one for spool.db: none for its WAL.
    for (int i = 0; i < 2; ++i) {
      ::close(taken.back());
      taken.pop_back();
    }
    std::thread freeing([&] {
      std::this_thread::sleep_for(300ms);
      for (int i = 0; i < 32; ++i) {
        ::close(taken.back());
        taken.pop_back();
      }
    });
    const auto start = Clock::now();
    listener.reset();
    const auto elapsed = Clock::now() - start;
    freeing.join();
    return fmt::format("{:.3f}", seconds(elapsed));
  });
  const std::string& text = child.result();
  std::printf("[ figures  ] release short of descriptors for 300 ms: %s s\n", text.c_str());
  std::fflush(stdout);  // before any fork copies the buffer
  double wall = -1;
  std::istringstream in(text);
  ASSERT_TRUE(in >> wall) << text;
  EXPECT_GE(wall, 0.25) << "the write never lacked a descriptor";
  EXPECT_EQ(spooled_bodies(id, home), queued_bodies(3));
}

// An accept that fails with EMFILE while an idle connection is open pauses
// the taking of connections, without polling the listener again and again,
// until the read limit closes that connection.
TEST(ListenerRelease, APausedTakingDoesNotSpin) {
  ScratchHome home;
  test_child::Child child([] {
    auto listener = bind_listener("perch-pause");
    if (!listener) return std::string("<not bound>");
    const TcpStream idle = connect_to(*listener);
    for (int i = 0; i < 3; ++i) common::deliver::deliver("perch-pause", "", fmt::format("queued {}", i));
    syscall_faults::FailEvery full("accept4", EMFILE, 0, 1);
    const double cpu_start = cpu_seconds();
    const auto start = Clock::now();
    listener.reset();
    return fmt::format("{:.3f} {:.3f}", cpu_seconds() - cpu_start, seconds(Clock::now() - start));
  });
  const std::string& text = child.result();
  std::printf("[ figures  ] release paused by EMFILE: cpu s, wall s: %s\n", text.c_str());
  std::fflush(stdout);  // before any fork copies the buffer
  std::istringstream in(text);
  double cpu = -1;
  double wall = -1;
  ASSERT_TRUE(in >> cpu >> wall) << text;
  EXPECT_GE(wall, seconds(common::listener::kFrameReadLimit) / 2) << text;
  EXPECT_LT(cpu, seconds(common::listener::kFrameReadLimit) / 4) << text;
}

// An accept that fails with ECONNABORTED or EINTR passes on to the next
// connection: the frames queued behind it are all spooled.
TEST(ListenerRelease, AnAbortedOrInterruptedAcceptPassesToTheNextConnection) {
  for (int error : {ECONNABORTED, EINTR}) {
    SCOPED_TRACE(std::strerror(error));
    ScratchHome home;
    auto listener = bind_listener("perch-abort");
    ASSERT_TRUE(listener);
    for (int i = 0; i < 3; ++i) common::deliver::deliver("perch-abort", "", fmt::format("queued {}", i));
    {
      syscall_faults::FailEvery once("accept4", error, 1);
      listener.reset();
    }
    const auto rows = spooled("perch-abort", home);
    ASSERT_EQ(rows.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i)].body, fmt::format("queued {}", i));
  }
}

struct Loop {
  std::atomic<bool> stop{false};
  std::atomic<long> connects{0};
};

// A peer in another process connects again and again through the whole
// release, keeping up to 32 idle connections open: the release still ends
// within its ceiling.
TEST(ListenerRelease, APeerConnectingInALoopCannotHoldTheRelease) {
  ScratchHome home;
  auto listener = bind_listener("perch-loop");
  ASSERT_TRUE(listener);
  const auto address = listener->local_address();
  Shared<Loop> loop;
  test_child::Child peer([&] {
    std::vector<TcpStream> held;
    while (!loop->stop.load()) {
      auto stream = TcpStream::connect(address, 2s);
      if (!stream) continue;
      ++loop->connects;
      held.push_back(std::move(*stream));
      if (held.size() > 32) held.erase(held.begin());
    }
    return std::string("stopped");
  });
  const auto give_up = Clock::now() + 30s;
  while (loop->connects.load() < 64 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  const long before = loop->connects.load();
  const auto start = Clock::now();
  listener.reset();
  const auto elapsed = Clock::now() - start;
  const long during = loop->connects.load() - before;
  loop->stop = true;
  EXPECT_EQ(peer.result(), "stopped");
  std::printf("[ figures  ] release with a looping peer: %.2f s, %ld connects during it\n", seconds(elapsed),
              during);
  std::fflush(stdout);  // before any fork copies the buffer
  EXPECT_GE(before, 64);
  EXPECT_LT(elapsed, common::listener::kReleaseCeiling + 5s);
}

struct Reads {
  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
};

// A process that reads the perch record again and again while the listener
// is bound and released 200 times always finds a whole record.
TEST(ListenerRelease, ReadersOfTheRecordSeeItWholeThroughReleases) {
  ScratchHome home;
  fs::create_directories(home.vrelery() / "perch-rec");
  const auto path = common::vrelery::info_json_path("perch-rec");
  auto record = common::types::InfoJson::create("perch-rec", "listen", 4321, "sid",
                                                common::types::PerchState::Live, 77, "C:/work");
  selfcheck::write_file(path, record.to_json());
  Shared<Reads> shared;
  test_child::Child reader([&] {
    long bad = 0;
    while (!shared->done.load()) {
      auto text = platform::files::read(path);
      bad += (!text || !common::types::InfoJson::from_json(*text)) ? 1 : 0;
      ++shared->reads;
    }
    return fmt::format("{}", bad);
  });
  const auto give_up = Clock::now() + 30s;
  while (shared->reads.load() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 200; ++i) {
    auto listener = bind_listener("perch-rec", 10ms);
  }
  shared->done = true;
  const std::string& bad = reader.result();
  std::printf("[ figures  ] reads of the record: %ld, unparsable: %s\n", shared->reads.load(), bad.c_str());
  std::fflush(stdout);  // before any fork copies the buffer
  EXPECT_GT(shared->reads.load(), 0);
  EXPECT_EQ(bad, "0");
  record.pid = std::string("BUSY");
  EXPECT_EQ(selfcheck::read_file(path), record.to_json());
}

// A release whose write of the record fails (no room for any byte: a file
// size limit of 0) leaves the old record whole.
TEST(ListenerRelease, AFailedRewriteLeavesTheOldRecord) {
  ScratchHome home;
  fs::create_directories(home.vrelery() / "perch-full");
  const auto path = common::vrelery::info_json_path("perch-full");
  const auto record = common::types::InfoJson::create("perch-full", "listen", 4321, "sid",
                                                      common::types::PerchState::Live, 77, "C:/work");
  selfcheck::write_file(path, record.to_json());
  test_child::Child child([] {
    auto listener = bind_listener("perch-full");
    if (!listener) return std::string("<not bound>");
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return std::string("<setrlimit failed>");
    listener.reset();
    return std::string("released");
  });
  EXPECT_EQ(child.result(), "released");
  EXPECT_EQ(selfcheck::read_file(path), record.to_json());
}

// Another process holds the writers' lock of the perch record, or of the
// spool's marker, for longer than the ceiling (a stopped writer, say): the
// release passes the step over, returns within the ceiling, and spools the
// frames queued.
TEST(ListenerRelease, ALockHeldPastTheCeilingIsPassedOver) {
  struct Case {
    const char* label;
    std::function<fs::path(const std::string& id)> locked;  // the file whose writers' lock is held
    bool busy;                                               // the record is marked BUSY
  };
  const Case cases[] = {
      {"the record's lock", [](const std::string& id) { return common::vrelery::info_json_path(id); }, false},
      {"the marker's lock",
       [](const std::string& id) { return common::vrelery::perch_dir(id) / ".has-messages"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "perch-locked";
    ScratchHome home;
    ASSERT_TRUE(common::spool::pending_count(id, home.vrelery()));
    const auto path = common::vrelery::info_json_path(id);
    auto record = common::types::InfoJson::create(id, "listen", 4321, "sid", common::types::PerchState::Live, 77,
                                                  "C:/work");
    selfcheck::write_file(path, record.to_json());
    auto listener = bind_listener(id);
    ASSERT_TRUE(listener);
    for (int i = 0; i < 3; ++i) common::deliver::deliver(id, "", fmt::format("queued {}", i));
    Shared<Hold> hold;
    const fs::path sibling = common::vrelery::atomic_temp_sibling(c.locked(id));
    test_child::Child holder([&] {
      const int fd = ::open(sibling.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return std::string("<not locked>");
      hold->locked = true;
      std::this_thread::sleep_for(common::listener::kReleaseCeiling + 5s);
      return std::string("held");
    });
    const auto give_up = Clock::now() + 30s;
    while (!hold->locked.load() && holder.running() && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(hold->locked.load()) << holder.result();
    const auto start = Clock::now();
    listener.reset();
    const auto elapsed = Clock::now() - start;
    holder.kill(SIGKILL);
    (void)holder.result();
    const auto rows = spooled(id, home);
    std::printf("[ figures  ] %s held: spooled %zu of 3, release %.2f s\n", c.label, rows.size(), seconds(elapsed));
    std::fflush(stdout);  // before any fork copies the buffer
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_LT(elapsed, common::listener::kReleaseCeiling);
    if (c.busy) record.pid = std::string("BUSY");
    EXPECT_EQ(selfcheck::read_file(path), record.to_json());
  }
}

struct Updates {
  std::atomic<bool> done{false};
};

// The BUSY update races another process that updates the record again and
// again through the writers' lock, each time counting its session id up by
// one: none of that process's updates is lost, and the pid ends BUSY.
TEST(ListenerRelease, TheBusyUpdateKeepsConcurrentUpdatesOfTheRecord) {
  constexpr int kUpdates = 1000;
  ScratchHome home;
  fs::create_directories(home.vrelery() / "perch-raced");
  const auto path = common::vrelery::info_json_path("perch-raced");
  auto record = common::types::InfoJson::create("perch-raced", "listen", 4321, "0", common::types::PerchState::Live,
                                                77, "C:/work");
  selfcheck::write_file(path, record.to_json());
  Shared<Updates> shared;
  test_child::Child updater([&] {
    long failed = 0;
    for (int n = 0; n < kUpdates; ++n) {
      auto updated = common::vrelery::atomic_update_string(
          path, common::vrelery::kRecordMaxBytes, platform::files::FinalLink::Refuse,
          [](const std::optional<std::string>& text) -> std::optional<std::string> {
            if (!text) return std::nullopt;
            auto info = common::types::InfoJson::from_json(*text);
            if (!info) return std::nullopt;
            info->session_id = std::to_string(std::stol(info->session_id) + 1);
            return info->to_json();
          });
      failed += updated ? 0 : 1;
    }
    shared->done = true;
    return fmt::format("{}", failed);
  });
  long marks = 0;
  while (!shared->done.load() && updater.running()) {
    common::listener::mark_info_pid_busy(path);
    ++marks;
  }
  EXPECT_EQ(updater.result(), "0");
  const auto after = common::types::InfoJson::from_json(selfcheck::read_file(path));
  ASSERT_TRUE(after);
  const long kept = std::stol(after->session_id);
  std::printf("[ figures  ] updates kept %ld of %d beside %ld BUSY updates\n", kept, kUpdates, marks);
  std::fflush(stdout);  // before any fork copies the buffer
  EXPECT_GT(marks, 0);
  EXPECT_EQ(kept, kUpdates);
  EXPECT_EQ(after->pid, common::types::PidValue(std::string("BUSY")));
}

}  // namespace

}  // namespace listener_release_test
