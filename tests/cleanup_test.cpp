// Session cleanup beyond the check table: how the session is chosen, what a
// match does to each kind of perch, the status lines, and the kill.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/chrono.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/time.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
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

// A child that waits for a signal; ended() tells whether something other
// than the test's own SIGTERM (the cleanup's SIGKILL) ended it.
class Sleeper {
 public:
  Sleeper() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~Sleeper() { (void)ended(); }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  bool started() const { return pid_ > 0; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool ended() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      killed_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      pid_ = -1;
    }
    return killed_;
  }

 private:
  pid_t pid_;
  bool killed_ = false;
};

std::string rfc3339_utc(std::int64_t epoch) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", fmt::gmtime(static_cast<std::time_t>(epoch)));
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
// not the perch's and keeps running, whatever form the record's stamp has.
// One that started before it is ended, and so is one whose record's time
// cannot be read.
TEST_F(Cleanup, EndsOnlyAProcessThatStartedBeforeItsRecord) {
  struct Case {
    const char* id;
    bool stamped_before_start;  // the record's time lies five seconds before the process started
    bool local_form;            // the local stamp form, else RFC 3339
    bool readable = true;
    bool ended;
  };
  const Case cases[] = {
      {"reused-local", true, true, true, false},
      {"reused-rfc", true, false, true, false},
      {"own-local", false, true, true, true},
      {"own-rfc", false, false, true, true},
      {"unreadable-time", true, true, false, true},
  };
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (const Case& c : cases) {
    sleepers.push_back(std::make_unique<Sleeper>());
    ASSERT_TRUE(sleepers.back()->started());
    // Taken after the fork: the own process started within this second or before.
    const std::int64_t stamp_at = common::time::unix_now() - (c.stamped_before_start ? 5 : 0);
    std::string started = c.local_form ? common::time::pt_timestamp_at(stamp_at) : rfc3339_utc(stamp_at);
    if (!c.readable) started = "soon";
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
// ready marker) at each wrapped file call of one cleanup in turn. Whenever
// it comes, its process is never ended and its perch is neither removed nor
// stopped: the cleanup acts only on what it matched, and only while the
// record still names its session.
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
    for (std::size_t nth = 1; nth <= window; ++nth) {
      fresh();
      ended.clear();
      bool played = false;
      {
        syscall_faults::Plan plan(nth, [&] {
          fs::create_directories(perch);
          played = vrelery::atomic_write_string(perch / "info.json", theirs).has_value();
          selfcheck::write_file(perch / "ready", "");
        });
        run();
      }
      revived += played ? 1 : 0;
      const bool theirs_ended = std::ranges::count(ended, kTheirs) > 0;
      std::error_code ec;
      const bool theirs_kept = fs::exists(perch / "ready", ec) && fs::exists(perch / "info.json", ec) &&
                               selfcheck::read_file(perch / "info.json") == theirs;
      if (theirs_ended) wrongly_ended.push_back(nth);
      if (!theirs_kept) wrongly_removed.push_back(nth);
    }
    EXPECT_EQ(revived, window);
    EXPECT_EQ(wrongly_ended, std::vector<std::size_t>{}) << "the other session's process ended, of " << window;
    EXPECT_EQ(wrongly_removed, std::vector<std::size_t>{}) << "the other session's perch removed or stopped, of "
                                                           << window;
  }
}

}  // namespace

}  // namespace cleanup_test
