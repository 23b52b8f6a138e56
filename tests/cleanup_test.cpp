// Session cleanup beyond the check table: how the session is chosen, what a
// match does to each kind of perch, the status lines, and the kill.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <ctime>
#include <random>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "reused_pid.hpp"
#include "selfcheck/check.hpp"
#include "syscall_faults.hpp"
#include "vrel/cleanup.hpp"
#include "vrel/perch_fixture_checks.hpp"

namespace cleanup_test {

namespace {

namespace fs = std::filesystem;
namespace vrelery = common::vrelery;
using common::types::PerchState;
using vrel::checks::write_test_info;
using vrel::checks::write_test_ready;

std::string status_line(std::string_view name) {
  return "\x1b[36m\u2716 CLEANED:" + std::string(name) + " (session cleanup)\x1b[0m\n";
}

std::string busy_line(std::string_view name) {
  return "[cleanup] " + std::string(name) + " left for a later cleanup: its record is being written\n";
}

class Cleanup : public ::testing::Test {
 protected:
  selfcheck::ModuleLock lock_{"cleanup tests"};
  vrel::checks::ScratchStateRoot root_{lock_, "VREL_SESSION_ID"};

  // Runs the cleanup and returns what it wrote to standard error.
  std::string cleanup(std::optional<std::string_view> session) {
    platform::console::Capture capture;
    vrel::cleanup::cleanup_session(session);
    EXPECT_EQ(capture.out_text(), "");
    return capture.err_text();
  }

  static void write_perch(std::string_view id, std::string_view session, PerchState state) {
    write_test_info(id, session, state);
    write_test_ready(id);
  }

  // The compact record of perch `id` for the session, naming `pid`.
  static std::string record_text(std::string_view id, std::string_view session, std::uint32_t pid,
                                 PerchState state, std::string started) {
    common::types::InfoJson record;
    record.vrel_id = id;
    record.started = std::move(started);
    record.mode = "test";
    record.pid = pid;
    record.session_id = session;
    record.state = state;
    return record.to_json();
  }
};

using reused_pid::Sleeper;

std::string rfc3339_utc(std::int64_t epoch) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", fmt::gmtime(static_cast<std::time_t>(epoch)));
}

// A gate between this process and a child forked after it was made: the
// child's wait() returns once this process calls open(), with the moment
// that open() gave (the steady clock is the machine's, so the child can
// wait for it), or the clock's epoch.
class Gate {
 public:
  using Clock = std::chrono::steady_clock;
  Gate() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "no pipe for the gate";
  }
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // In the child.
  Clock::time_point wait() {
    close_end(1);
    Clock::rep at = 0;
    // Returns once every write end is closed.
    if (::read(fds_[0], &at, sizeof at) != static_cast<ssize_t>(sizeof at)) at = 0;
    return Clock::time_point(Clock::duration(at));
  }
  void open(Clock::time_point at = {}) {
    if (fds_[1] >= 0 && at != Clock::time_point{}) {
      const Clock::rep count = at.time_since_epoch().count();
      (void)::write(fds_[1], &count, sizeof count);
    }
    close_end(0);
    close_end(1);
  }

 private:
  void close_end(int end) {
    if (fds_[end] >= 0) ::close(std::exchange(fds_[end], -1));
  }
  int fds_[2] = {-1, -1};
};

// Another session's revive of the perch: its record and then, once that is
// written, its ready marker and an inbox message. "ok"; "gone" when the
// record write failed for the perch's directory was gone; else the error.
std::string revive(const fs::path& perch, const std::string& record) {
  std::error_code ec;
  fs::create_directories(perch, ec);
  auto written = vrelery::atomic_write_string(perch / "info.json", record);
  if (!written) {
    return written.error().os_error == ENOENT ? "gone" : "failed: " + written.error().message;
  }
  fs::create_directories(perch / "inbox", ec);
  for (const char* name : {"ready", "inbox/theirs.msg"}) {
    if (auto marked = vrelery::atomic_write_string(perch / name, ""); !marked) {
      return "failed: " + marked.error().message;
    }
  }
  return "ok";
}

// Whether the revived perch stands whole: its record, ready marker and message.
bool stands(const fs::path& perch, const std::string& record) {
  std::error_code ec;
  return fs::exists(perch / "ready", ec) && fs::exists(perch / "inbox/theirs.msg", ec) &&
         fs::exists(perch / "info.json", ec) && selfcheck::read_file(perch / "info.json") == record;
}

TEST_F(Cleanup, NoSessionAnywhereRemovesOnlyTheSessionCache) {
  selfcheck::write_file(vrelery::session_cache_path(), "cached");
  write_perch("quiet", "", PerchState::Working);
  EXPECT_EQ(cleanup(std::nullopt), "");
  EXPECT_FALSE(fs::exists(vrelery::session_cache_path()));
  EXPECT_TRUE(fs::exists(vrelery::ready_file("quiet")));
}

TEST_F(Cleanup, SessionFromTheEnvironmentWhenNoneIsGiven) {
  platform::env::set("VREL_SESSION_ID", "sess-env");
  write_perch("mine", "sess-env", PerchState::Listener);
  write_perch("theirs", "sess-other", PerchState::Listener);
  EXPECT_EQ(cleanup(std::nullopt), status_line("mine"));
  EXPECT_FALSE(fs::exists(vrelery::ready_file("mine")));
  EXPECT_TRUE(fs::exists(vrelery::ready_file("theirs")));
}

TEST_F(Cleanup, EmptySessionIdMatchesEmptyRecords) {
  write_perch("blank", "", PerchState::Working);
  write_perch("named", "sess-1", PerchState::Working);
  EXPECT_EQ(cleanup(""), status_line("blank"));
  EXPECT_FALSE(fs::exists(vrelery::perch_dir("blank")));
  EXPECT_TRUE(fs::exists(vrelery::perch_dir("named")));
}

TEST_F(Cleanup, BusyListenerIsSoftStoppedKeepingRecordAndSpool) {
  const fs::path perch = vrelery::perch_dir("busy");
  fs::create_directories(perch / "inbox");
  const std::string record =
      R"({"vrel_id":"busy","started":"x","mode":"test","pid":"BUSY","session_id":"S","state":"listener"})";
  selfcheck::write_file(perch / "info.json", record);
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg", "inbox/keep.txt",
                           "spool.db"}) {
    selfcheck::write_file(perch / name, "x");
  }
  EXPECT_EQ(cleanup("S"), status_line("busy"));
  for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) {
    EXPECT_FALSE(fs::exists(perch / gone)) << gone;
  }
  EXPECT_EQ(selfcheck::read_file(perch / "info.json"), record);
  EXPECT_TRUE(fs::exists(perch / "inbox/keep.txt"));
  EXPECT_TRUE(fs::exists(perch / "spool.db"));
}

TEST_F(Cleanup, MatchingButUnparsableRecordIsRemovedWhole) {
  fs::create_directories(vrelery::perch_dir("broken"));
  selfcheck::write_file(vrelery::info_json_path("broken"), R"({"session_id":"S","state":)");
  EXPECT_EQ(cleanup("S"), status_line("broken"));
  EXPECT_FALSE(fs::exists(vrelery::perch_dir("broken")));
}

TEST_F(Cleanup, OnlyTheCompactPairMatches) {
  write_perch("other", "S-longer", PerchState::Working);
  fs::create_directories(vrelery::perch_dir("spaced"));
  selfcheck::write_file(vrelery::info_json_path("spaced"),
                        R"({"vrel_id":"spaced","session_id": "S","state":"working"})");
  write_perch("psyche", "S", PerchState::Psyche);
  // A plain file and a directory without a record are passed over.
  selfcheck::write_file(vrelery::vrelery_dir() / "loose.txt", R"("session_id":"S")");
  fs::create_directories(vrelery::perch_dir("empty-dir"));

  EXPECT_EQ(cleanup("S"), "");
  EXPECT_TRUE(fs::exists(vrelery::ready_file("other")));
  EXPECT_TRUE(fs::exists(vrelery::info_json_path("spaced")));
  EXPECT_TRUE(fs::exists(vrelery::ready_file("psyche")));
  EXPECT_TRUE(fs::exists(vrelery::vrelery_dir() / "loose.txt"));
  EXPECT_TRUE(fs::exists(vrelery::perch_dir("empty-dir")));
}

TEST_F(Cleanup, EachKindOfPerchOfTheSession) {
  const std::pair<const char*, PerchState> perches[] = {
      {"w", PerchState::Working}, {"l", PerchState::Listener}, {"c", PerchState::Capsule},
      {"v", PerchState::Live},    {"s", PerchState::Spine},    {"t", PerchState::Touch},
      {"p", PerchState::Psyche}};
  for (const auto& [id, state] : perches) {
    write_perch(id, "S", state);
  }
  const std::string err = cleanup("S");
  for (const auto& [id, state] : perches) {
    SCOPED_TRACE(id);
    const bool named = err.find(status_line(id)) != std::string::npos;
    if (state == PerchState::Psyche) {
      EXPECT_FALSE(named);
      EXPECT_TRUE(fs::exists(vrelery::ready_file(id)));
    } else if (state == PerchState::Working) {
      EXPECT_TRUE(named);
      EXPECT_FALSE(fs::exists(vrelery::perch_dir(id)));
    } else {
      EXPECT_TRUE(named);
      EXPECT_FALSE(fs::exists(vrelery::ready_file(id)));
      EXPECT_TRUE(fs::exists(vrelery::info_json_path(id)));
    }
  }
  EXPECT_EQ(err.size(), 6 * status_line("x").size());
}

TEST_F(Cleanup, EndsTheProcessTheRecordNames) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) ::pause();
  }
  common::types::InfoJson record;
  record.vrel_id = "proc";
  record.mode = "test";
  record.pid = static_cast<std::uint32_t>(child);
  record.session_id = "S";
  record.state = PerchState::Working;
  fs::create_directories(vrelery::perch_dir("proc"));
  selfcheck::write_file(vrelery::info_json_path("proc"), record.to_json());

  cleanup("S");

  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 500 && waited == 0; ++i) {
    waited = ::waitpid(child, &status, WNOHANG);
    if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waited == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the cleanup did not end the recorded process";
  }
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(vrelery::perch_dir("proc")));
}

// A stale record may name a pid that the system has since given to the
// cleanup itself: that process is never signalled, and the cleanup goes on.
TEST_F(Cleanup, NeverEndsItsOwnProcessAndGoesOn) {
  const auto self = platform::process::current_pid();
  for (auto [id, state] :
       {std::pair{"self-w", PerchState::Working}, std::pair{"self-l", PerchState::Listener}}) {
    common::types::InfoJson record;
    record.vrel_id = id;
    record.mode = "test";
    record.pid = self;
    record.session_id = "S";
    record.state = state;
    write_test_ready(id);
    selfcheck::write_file(vrelery::info_json_path(id), record.to_json());
  }
  write_perch("other", "S", PerchState::Working);

  std::vector<std::uint32_t> ended;
  platform::console::Capture capture;
  vrel::cleanup::cleanup_session("S", [&](std::uint32_t pid) { ended.push_back(pid); });

  EXPECT_EQ(ended, std::vector<std::uint32_t>{vrel::checks::kNoProcessPid});
  EXPECT_FALSE(fs::exists(vrelery::perch_dir("self-w")));
  EXPECT_FALSE(fs::exists(vrelery::ready_file("self-l")));
  EXPECT_TRUE(fs::exists(vrelery::info_json_path("self-l")));
  EXPECT_FALSE(fs::exists(vrelery::perch_dir("other")));
  const std::string err = capture.err_text();
  for (const char* id : {"self-w", "self-l", "other"}) {
    EXPECT_NE(err.find(status_line(id)), std::string::npos) << id;
  }
}

// Pids are reused: a process that started after the record was written is
// not the perch's and keeps running, whatever form the record's stamp has,
// also when it started only just over a second after the record (the stamp
// names whole seconds). One that started before it is ended, and so is one
// whose record's time cannot be read.
TEST_F(Cleanup, EndsOnlyAProcessThatStartedBeforeItsRecord) {
  enum class Stamp {
    Now,                // the process started within this second or before
    FiveSecondsBefore,  // the record is five seconds older than the process
    JustOverASecond,    // the process started 1.1 s after the record's second began
    Unreadable,
  };
  struct Case {
    const char* id;
    Stamp stamp;
    bool local_form;  // the local stamp form, else RFC 3339
    bool ended;
  };
  const Case cases[] = {
      {"reused-local", Stamp::FiveSecondsBefore, true, false},
      {"reused-rfc", Stamp::FiveSecondsBefore, false, false},
      {"reused-late-local", Stamp::JustOverASecond, true, false},
      {"reused-late-rfc", Stamp::JustOverASecond, false, false},
      {"own-local", Stamp::Now, true, true},
      {"own-rfc", Stamp::Now, false, true},
      {"unreadable-time", Stamp::Unreadable, true, true},
  };
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (const Case& c : cases) {
    const std::int64_t well_before = c.stamp == Stamp::JustOverASecond ? reused_pid::second_well_before_now() : 0;
    sleepers.push_back(std::make_unique<Sleeper>());
    ASSERT_TRUE(sleepers.back()->started());
    // Taken after the fork: the own process started within this second or before.
    std::int64_t stamp_at = common::time::unix_now();
    if (c.stamp == Stamp::FiveSecondsBefore) stamp_at -= 5;
    if (c.stamp == Stamp::JustOverASecond) stamp_at = well_before;
    std::string started = c.local_form ? common::time::pt_timestamp_at(stamp_at) : rfc3339_utc(stamp_at);
    if (c.stamp == Stamp::Unreadable) started = "soon";
    write_test_ready(c.id);
    selfcheck::write_file(vrelery::info_json_path(c.id),
                          record_text(c.id, "S", sleepers.back()->pid(), PerchState::Listener, started));
  }

  const std::string err = cleanup("S");

  int wrongly_ended = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    const bool ended = sleepers[i]->ended();
    EXPECT_EQ(ended, c.ended);
    wrongly_ended += ended && !c.ended;
    // The perch is the session's either way: soft-stopped, record kept.
    EXPECT_FALSE(fs::exists(vrelery::ready_file(c.id)));
    EXPECT_TRUE(fs::exists(vrelery::info_json_path(c.id)));
    EXPECT_NE(err.find(status_line(c.id)), std::string::npos);
  }
  EXPECT_EQ(wrongly_ended, 0) << "processes started after their record were ended";
}

// Another session revives the same perch id (its own record, process and
// ready marker, from a process of its own) at each wrapped file call of one
// cleanup in turn. Whenever it comes, its process is never ended, and a
// revive whose record write succeeded keeps its perch: the cleanup acts only
// on what it matched, only while the record still names its session, and the
// record's writers wait from that check through the removal or soft stop.
// A revive that waited so fails only when the perch's directory went.
TEST_F(Cleanup, APerchRevivedByAnotherSessionKeepsItsProcessAndFiles) {
  constexpr std::uint32_t kMine = vrel::checks::kNoProcessPid;
  constexpr std::uint32_t kTheirs = vrel::checks::kNoProcessPid + 1;
  const fs::path perch = vrelery::perch_dir("agent");
  const std::string started = common::time::current_pt_timestamp();
  for (PerchState state : {PerchState::Working, PerchState::Live}) {
    SCOPED_TRACE(common::types::debug_text(state));
    const std::string mine = record_text("agent", "S", kMine, state, started);
    const std::string theirs = record_text("agent", "T", kTheirs, state, started);
    const auto fresh = [&] {
      std::error_code ec;
      fs::remove_all(perch, ec);
      write_test_ready("agent");
      selfcheck::write_file(perch / "info.json", mine);
    };
    std::vector<std::uint32_t> ended;
    const auto run = [&] {
      platform::console::Capture capture;
      vrel::cleanup::cleanup_session("S", [&](std::uint32_t pid) { ended.push_back(pid); });
    };

    fresh();
    std::vector<std::string> paths;
    {
      syscall_faults::Plan counting;
      run();
      paths = counting.paths();
    }
    ASSERT_EQ(ended, std::vector<std::uint32_t>{kMine});  // undisturbed, the cleanup ends its own
    // The revive comes at every call up to the cleanup's last open of the
    // record: once that file is open, what the cleanup reads is decided.
    const auto last_open = std::find(paths.rbegin(), paths.rend(), (perch / "info.json").native());
    ASSERT_NE(last_open, paths.rend());
    const std::size_t window = static_cast<std::size_t>(paths.rend() - last_open);
    ASSERT_GE(window, 2u);

    std::size_t revived = 0;
    std::vector<std::size_t> wrongly_ended, wrongly_removed;  // the calls the revive came at
    std::vector<std::string> failed;                          // revives that failed otherwise
    for (std::size_t nth = 1; nth <= window; ++nth) {
      fresh();
      ended.clear();
      // Forked before the cleanup runs (a child forked later would share the
      // cleanup's lock), it starts once the gate opens.
      Gate gate;
      test_child::Child reviver([&] {
        gate.wait();
        return revive(perch, theirs);
      });
      {
        syscall_faults::Plan plan(nth, [&] { gate.open(); });
        run();
      }
      gate.open();
      const std::string outcome = reviver.result();
      const bool played = outcome == "ok";
      revived += played ? 1 : 0;
      if (!played && (outcome != "gone" || state != PerchState::Working)) {
        failed.push_back(std::to_string(nth) + ": " + outcome);
      }
      if (std::ranges::count(ended, kTheirs) > 0) wrongly_ended.push_back(nth);
      if (played && !stands(perch, theirs)) wrongly_removed.push_back(nth);
    }
    EXPECT_EQ(failed, std::vector<std::string>{});
    // The soft stop keeps the directory: there every revive goes through.
    if (state != PerchState::Working) {
      EXPECT_EQ(revived, window);
    }
    EXPECT_EQ(wrongly_ended, std::vector<std::size_t>{}) << "the other session's process ended, of " << window;
    EXPECT_EQ(wrongly_removed, std::vector<std::size_t>{}) << "the other session's perch removed or stopped, of "
                                                           << window;
  }
}

// A perch that is a link to a directory of the user's goes as a link: its
// target and the files in it stay as they were, and nothing is made there.
TEST_F(Cleanup, APerchThatIsALinkGoesAsALinkAndNothingIsMadeThroughIt) {
  selfcheck::ScratchDir outside;
  const fs::path target = outside.path() / "kept-perch";
  fs::create_directories(target);
  const std::string record = record_text("linked", "S", vrel::checks::kNoProcessPid, PerchState::Working,
                                         common::time::current_pt_timestamp());
  selfcheck::write_file(target / "info.json", record);
  selfcheck::write_file(target / "notes.md", "the user's notes");
  const fs::path link = vrelery::perch_dir("linked");
  fs::create_symlink(target, link);
  write_perch("plain", "S", PerchState::Working);

  const std::string err = cleanup("S");

  EXPECT_NE(err.find(status_line("linked")), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link is still there";
  EXPECT_FALSE(fs::exists(vrelery::perch_dir("plain")));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(target)) names.push_back(entry.path().filename().native());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"info.json", "notes.md"}));
  EXPECT_EQ(selfcheck::read_file(target / "info.json"), record);
  EXPECT_EQ(selfcheck::read_file(target / "notes.md"), "the user's notes");
}

// A writer of a perch's record, in a process of its own, stopped (SIGSTOP)
// inside its turn: it holds the record's writer lock until it is ended, which
// happens at the latest when this goes.
class FrozenWriter {
 public:
  explicit FrozenWriter(std::string_view id) {
    int in_turn[2];
    if (::pipe(in_turn) != 0) {
      ADD_FAILURE() << "no pipe for the writer";
      return;
    }
    const fs::path record = vrelery::info_json_path(id);
    writer_ = std::make_unique<test_child::Child>([&] {
      ::close(in_turn[0]);
      auto updated = vrelery::atomic_update_string(
          record, 1 << 20, platform::files::FinalLink::Refuse, [&](const std::optional<std::string>&) {
            (void)::write(in_turn[1], "x", 1);
            ::raise(SIGSTOP);
            return std::optional<std::string>();
          });
      return std::string(updated ? "<updated>" : "<failed>");
    });
    ::close(in_turn[1]);
    char byte = 0;
    in_turn_ = ::read(in_turn[0], &byte, 1) == 1;
    ::close(in_turn[0]);
  }
  ~FrozenWriter() { end(); }
  FrozenWriter(const FrozenWriter&) = delete;
  FrozenWriter& operator=(const FrozenWriter&) = delete;

  // Whether the writer came to its turn (and stopped there).
  bool in_turn() const { return in_turn_; }
  // Ends the writer, letting its turn go.
  void end() {
    if (writer_) {
      writer_->kill(SIGKILL);
      writer_->kill(SIGCONT);
    }
  }

 private:
  std::unique_ptr<test_child::Child> writer_;
  bool in_turn_ = false;
};

// A cleanup run while writers are frozen: what it wrote to standard error,
// how long it took, and whether it returned only once the writers were ended
// after `rescue_after` (a cleanup without a bound would otherwise wait for good).
struct TimedCleanup {
  std::string err;
  std::chrono::milliseconds took;
  bool rescued;
};

TimedCleanup cleanup_with_frozen(std::string_view session, std::vector<std::unique_ptr<FrozenWriter>>& writers,
                                 std::chrono::steady_clock::duration rescue_after) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable returned_cv;
  bool returned = false;
  bool rescued = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!returned_cv.wait_for(lock, rescue_after, [&] { return returned; })) {
      rescued = true;
      for (auto& writer : writers) writer->end();
    }
  });
  const auto from = Clock::now();
  std::string err;
  {
    platform::console::Capture capture;
    vrel::cleanup::cleanup_session(session);
    EXPECT_EQ(capture.out_text(), "");
    err = capture.err_text();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
  {
    std::lock_guard lock(mutex);
    returned = true;
  }
  returned_cv.notify_one();
  watchdog.join();
  return {err, took, rescued};
}

// A writer of one perch's record stopped inside its turn (SIGSTOP) holds up
// the cleanup of that perch only, and only for a bounded wait: the perch is
// named on standard error and left as it is for a later cleanup, and the
// session's other perch is cleaned.
TEST_F(Cleanup, AWriterFrozenInItsTurnHoldsUpOnlyItsPerchAndOnlyForABoundedWait) {
  write_perch("frozen", "S", PerchState::Working);
  write_perch("other", "S", PerchState::Working);
  const std::string record = selfcheck::read_file(vrelery::info_json_path("frozen"));
  std::vector<std::unique_ptr<FrozenWriter>> writers;
  writers.push_back(std::make_unique<FrozenWriter>("frozen"));
  ASSERT_TRUE(writers.back()->in_turn()) << "the writer never came to its turn";

  const auto [err, took, rescued] = cleanup_with_frozen("S", writers, 4 * vrel::cleanup::kWriterWait);

  EXPECT_FALSE(rescued) << "the cleanup returned only once the writer was killed, after " << took.count() << " ms";
  EXPECT_LT(took, vrel::cleanup::kWriterWait + std::chrono::seconds(3)) << took.count() << " ms";
  EXPECT_EQ(err.size(), status_line("other").size() + busy_line("frozen").size()) << err;
  EXPECT_NE(err.find(status_line("other")), std::string::npos) << err;
  EXPECT_NE(err.find(busy_line("frozen")), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(vrelery::perch_dir("other")));
  EXPECT_TRUE(fs::exists(vrelery::ready_file("frozen")));
  EXPECT_EQ(platform::files::read(vrelery::info_json_path("frozen")).value_or("<gone>"), record);
}

// However many of the session's perches have a writer frozen in its turn,
// the cleanup waits for them kWriterWait in all, not that long for each:
// each frozen perch is named and left as it is, and every perch no writer
// holds is cleaned, those the cleanup comes to after the bound included. A
// frozen writer of another session's perch is never waited on.
TEST_F(Cleanup, HeldWritersKeepTheCleanupWithinOneBoundInAll) {
  constexpr int kFrozen = 4;
  std::vector<std::string> frozen, free;
  std::map<std::string, std::string> records;
  for (int i = 0; i < kFrozen; ++i) {
    // Free and frozen perches made in turn, so that a listing in the order
    // of creation, either way round, has a free one after a frozen one.
    free.push_back(fmt::format("free-{}", i));
    write_perch(free.back(), "S", i % 2 == 0 ? PerchState::Working : PerchState::Listener);
    frozen.push_back(fmt::format("frozen-{}", i));
    write_perch(frozen.back(), "S", i % 2 == 0 ? PerchState::Working : PerchState::Listener);
    records[frozen.back()] = selfcheck::read_file(vrelery::info_json_path(frozen.back()));
  }
  write_perch("theirs", "T", PerchState::Working);
  // The cleanup must come to a free perch after the first frozen one, when
  // the bound is spent: more are made until the listing has one there.
  const auto free_after_frozen = [&] {
    bool frozen_seen = false;
    for (const auto& entry : fs::directory_iterator(vrelery::vrelery_dir())) {
      const std::string name = entry.path().filename().native();
      if (name.starts_with("frozen-")) frozen_seen = true;
      if (name.starts_with("free-") && frozen_seen) return true;
    }
    return false;
  };
  while (!free_after_frozen() && free.size() < 64) {
    free.push_back(fmt::format("free-{}", free.size()));
    write_perch(free.back(), "S", PerchState::Working);
  }
  ASSERT_TRUE(free_after_frozen()) << "no listing order puts a free perch after a frozen one";

  std::vector<std::unique_ptr<FrozenWriter>> writers;
  for (const std::string& id : frozen) writers.push_back(std::make_unique<FrozenWriter>(id));
  writers.push_back(std::make_unique<FrozenWriter>("theirs"));
  for (const auto& writer : writers) ASSERT_TRUE(writer->in_turn()) << "a writer never came to its turn";

  // Waits perch by perch would take kFrozen * kWriterWait.
  const auto [err, took, rescued] = cleanup_with_frozen("S", writers, (kFrozen + 2) * vrel::cleanup::kWriterWait);

  EXPECT_FALSE(rescued) << "the cleanup returned only once the writers were killed, after " << took.count()
                        << " ms";
  EXPECT_LT(took, vrel::cleanup::kWriterWait + std::chrono::seconds(2)) << took.count() << " ms";
  std::size_t expected_size = 0;
  for (const std::string& id : frozen) {
    SCOPED_TRACE(id);
    expected_size += busy_line(id).size();
    EXPECT_NE(err.find(busy_line(id)), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(vrelery::ready_file(id)));
    EXPECT_EQ(platform::files::read(vrelery::info_json_path(id)).value_or("<gone>"), records[id]);
  }
  for (const std::string& id : free) {
    SCOPED_TRACE(id);
    expected_size += status_line(id).size();
    EXPECT_NE(err.find(status_line(id)), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(vrelery::ready_file(id)));
  }
  EXPECT_EQ(err.size(), expected_size) << err;
  EXPECT_TRUE(fs::exists(vrelery::ready_file("theirs")));
}

// A frozen writer of another session's perch holds up nothing: the cleanup
// of a session whose perches no writer holds returns without a wait.
TEST_F(Cleanup, AnotherSessionsFrozenWriterDelaysNothing) {
  write_perch("theirs", "T", PerchState::Working);
  write_perch("mine", "S", PerchState::Working);
  write_perch("mine-too", "S", PerchState::Listener);
  std::vector<std::unique_ptr<FrozenWriter>> writers;
  writers.push_back(std::make_unique<FrozenWriter>("theirs"));
  ASSERT_TRUE(writers.back()->in_turn()) << "the writer never came to its turn";

  const auto [err, took, rescued] = cleanup_with_frozen("S", writers, 4 * vrel::cleanup::kWriterWait);

  EXPECT_FALSE(rescued);
  EXPECT_LT(took, vrel::cleanup::kWriterWait) << took.count() << " ms";
  EXPECT_EQ(err.size(), status_line("mine").size() + status_line("mine-too").size()) << err;
  EXPECT_FALSE(fs::exists(vrelery::perch_dir("mine")));
  EXPECT_FALSE(fs::exists(vrelery::ready_file("mine-too")));
  EXPECT_TRUE(fs::exists(vrelery::ready_file("theirs")));
}

// Another session's revive of the perch, from a process of its own, races
// the cleanup in many trials, coming at a moment spread around the
// cleanup's last check of the record. Every revive whose record write reported success still stands
// afterwards with its perch; one that fails does so because the perch's
// directory went with the cleanup.
TEST_F(Cleanup, ARecordWriteRacingTheCleanupIsNeverReportedAndThenLost) {
  constexpr int kTrials = 300;
  constexpr int kWaiting = 100;
  const fs::path perch = vrelery::perch_dir("agent");
  const std::string started = common::time::current_pt_timestamp();
  const auto record = [&](std::string_view session, PerchState state) {
    return record_text("agent", session, vrel::checks::kNoProcessPid, state, started);
  };
  // A perch with messages waiting in its inbox: its removal or soft stop
  // takes a while.
  const auto fresh = [&](PerchState state) {
    std::error_code ec;
    fs::remove_all(perch, ec);
    write_test_ready("agent");
    selfcheck::write_file(perch / "info.json", record("S", state));
    fs::create_directories(perch / "inbox");
    for (int i = 0; i < kWaiting; ++i) selfcheck::write_file(perch / fmt::format("inbox/{}.msg", i), "");
  };
  const auto run = [&] {
    platform::console::Capture capture;
    vrel::cleanup::cleanup_session("S", [](std::uint32_t) {});
  };
  // When an undisturbed cleanup opens the record for its last check, and
  // when it ends, after its start: the medians of a few runs.
  std::size_t last_open = 0;
  {
    fresh(PerchState::Working);
    syscall_faults::Plan counting;
    run();
    const auto paths = counting.paths();
    const auto at = std::find(paths.rbegin(), paths.rend(), (perch / "info.json").native());
    ASSERT_NE(at, paths.rend());
    last_open = static_cast<std::size_t>(paths.rend() - at);
  }
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::duration> checks, ends;
  for (int i = 0; i < 7; ++i) {
    fresh(PerchState::Working);
    const auto from = Clock::now();
    {
      syscall_faults::Plan plan(last_open, [&] { checks.push_back(Clock::now() - from); });
      run();
    }
    ends.push_back(Clock::now() - from);
  }
  ASSERT_EQ(checks.size(), ends.size());
  std::ranges::sort(checks);
  std::ranges::sort(ends);
  const auto check = checks[checks.size() / 2];
  const auto end = std::max(ends[ends.size() / 2], check);
  // The revive starts between halfway to the last check and the end.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<Clock::rep> start_in(check.count() / 2, end.count());

  int written = 0, gone = 0;
  std::vector<std::string> lost, failed;
  for (int trial = 0; trial < kTrials; ++trial) {
    const PerchState state = trial % 2 == 0 ? PerchState::Working : PerchState::Live;
    const std::string theirs = record("T", state);
    fresh(state);
    Gate gate;
    test_child::Child reviver([&] {
      for (const auto until = gate.wait(); Clock::now() < until;) {
      }
    return revive(perch, theirs);
    });
    gate.open(Clock::now() + Clock::duration(start_in(random)));
    run();
    const std::string outcome = reviver.result();
    const std::string which = fmt::format("trial {} ({})", trial, common::types::debug_text(state));
    if (outcome == "ok") {
      ++written;
      if (!stands(perch, theirs)) lost.push_back(which);
    } else if (outcome == "gone" && state == PerchState::Working) {
      ++gone;
    } else {
      failed.push_back(which + ": " + outcome);
    }
  }
  const std::string figures = fmt::format("record writes reported {} of {}, lost {}; failed with the perch gone {}",
                                          written, kTrials, lost.size(), gone);
  std::printf("[ figures  ] %s\n", figures.c_str());
  std::fflush(stdout);
  EXPECT_EQ(lost, std::vector<std::string>{}) << figures;
  EXPECT_EQ(failed, std::vector<std::string>{});
  EXPECT_GT(written, 0);
}

}  // namespace

}  // namespace cleanup_test
