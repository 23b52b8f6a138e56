// Session cleanup beyond the check table: how the session is chosen, what a
// match does to each kind of perch, the status lines, and the kill.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"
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
};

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

}  // namespace

}  // namespace cleanup_test
