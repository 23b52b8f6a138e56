/*
 * Tests the state-tree functions of common::vrelery: path getters and their directory creation,
 * perch liveness checks, soft stop, the state root chosen from environment variables, process
 * liveness, and the search for a "Claude.exe" ancestor. The StateRoot fixture points ZYK_HOME at a
 * fresh scratch directory for each test and restores it afterwards. The process tests fork
 * children and read Linux /proc data. The ancestor tests re-run this test program with
 * VREL_TEST_PROBE set, so that it writes what it found to a file, and compare that with the forked
 * pid.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/stop.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"
#include "selfcheck/runner.hpp"

namespace vrelery_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
using common::types::InfoJson;
using common::types::PerchState;

// A private state root for one test.
class StateRoot : public ::testing::Test {
 protected:
  // Declared before scratch_, so it is destroyed after it: the scratch directory goes first, then
  // the old ZYK_HOME comes back.
  selfcheck::EnvGuard guard_{"ZYK_HOME"};
  selfcheck::ScratchDir scratch_;
  void SetUp() override { platform::env::set("ZYK_HOME", scratch_.path().native()); }

  // Lays out one perch: its directory, an optional info.json holding info_text verbatim, and an
  // optional empty ready file. With nullopt no record is written at all.
  void perch(std::string_view id, std::optional<std::string> info_text, bool ready) {
    fs::create_directories(v::perch_dir(id));
    if (info_text) selfcheck::write_file(v::info_json_path(id), *info_text);
    if (ready) selfcheck::write_file(v::ready_file(id), "");
  }
  // pid_json is spliced in raw, so a caller can pass a number or a quoted string such as
  // "\"BUSY\"". parent_pid is added only when given.
  static std::string record(std::string pid_json, std::optional<std::uint32_t> parent = {}) {
    std::string text = R"({"vrel_id":"x","started":"s","mode":"listen","pid":)" + pid_json +
                       R"(,"session_id":"sid","state":"live")";
    if (parent) text += ",\"parent_pid\":" + std::to_string(*parent);
    return text + "}";
  }
};

// Most targets get ".tmp" appended. The ".last-commune-epoch" and "cursor" targets get
// ".epoch.tmp" instead. "a.b.c" shows that the whole name is kept rather than its extension being
// replaced.
TEST(AtomicTempSibling, Names) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/info.json", "/d/info.json.tmp"},
      {"/d/LIVE_AGENT_IDS.json", "/d/LIVE_AGENT_IDS.json.tmp"},
      {"/d/.last-commune-epoch", "/d/.last-commune-epoch.epoch.tmp"},
      {"/d/cursor", "/d/cursor.epoch.tmp"},
      {"/d/a.b.c", "/d/a.b.c.tmp"},
  };
  for (const auto& [target, sibling] : cases) {
    EXPECT_EQ(v::atomic_temp_sibling(target), fs::path(sibling)) << target;
  }
}

// is_perch_online needs the ready file and a record whose pid is live or the string "BUSY".
// is_perch_online_or_parent also holds when the record is unreadable or absent, or when its
// parent_pid is live. A live parent does not make the plain check true.
TEST_F(StateRoot, OnlineTestsSideBySide) {
  const auto self = std::to_string(platform::process::current_pid());
  const auto dead = std::string("4194305");
  struct Case {
    const char* id;
    std::optional<std::string> info;
    bool ready;
    bool online;
    bool online_or_parent;
  };
  const Case cases[] = {
      {"self", record(self), true, true, true},
      {"dead", record(dead), true, false, false},
      {"max", record("4294967295"), true, false, false},
      {"noready", record(self), false, false, false},
      {"busy", record(R"("BUSY")"), true, true, true},
      {"garbled", std::string("{not json"), true, false, true},
      {"noinfo", std::nullopt, true, false, true},
      {"liveparent", record(dead, platform::process::current_pid()), true, false, true},
      {"deadparent", record(dead, 4194305), true, false, false},
  };
  // Each case has its own id, so the perches sit side by side without disturbing one another.
  for (const auto& c : cases) {
    perch(c.id, c.info, c.ready);
    EXPECT_EQ(v::is_perch_online(c.id), c.online) << c.id;
    EXPECT_EQ(v::is_perch_online_or_parent(c.id), c.online_or_parent) << c.id;
  }
  EXPECT_FALSE(v::is_perch_online("missing"));
  EXPECT_FALSE(v::is_perch_online_or_parent("missing"));
}

// Asking for a perch path creates the shared vrelery directory but not the perch's own directory.
TEST_F(StateRoot, PathGettersCreateNoPerchDirectory) {
  const auto path = v::info_json_path("ghost");
  EXPECT_TRUE(fs::exists(v::vrelery_dir()));
  EXPECT_FALSE(fs::exists(path.parent_path()));
  EXPECT_FALSE(v::perch_info_exists("ghost"));
}

// Only directories holding a record count as perches. A directory without info.json and a plain
// file are both skipped.
TEST_F(StateRoot, EnumerateSkipsFilesAndRecordlessDirectories) {
  perch("good", record("1"), false);
  perch("empty", std::nullopt, false);
  selfcheck::write_file(v::vrelery_dir() / ".registry", "");
  auto perches = v::enumerate_perches();
  ASSERT_EQ(perches.size(), 1u);
  EXPECT_EQ(perches[0].first, "good");
}

// Soft stop removes the marker files and the inbox's ".msg" files. It keeps the record, the spool
// and the epoch file. In the inbox it keeps "b.MSG" (other case), "c.txt", and "d.msg", which is a
// directory.
TEST_F(StateRoot, SoftStopKeepsRecordSpoolAndOtherFiles) {
  const fs::path dir = scratch_.path() / "p";
  fs::create_directories(dir / "inbox" / "d.msg");
  for (const char* name : {"ready", "poison", ".idle-ready", ".has-messages", "info.json", "spool.db",
                           ".last-commune-epoch", "inbox/a.msg", "inbox/b.MSG", "inbox/c.txt"}) {
    selfcheck::write_file(dir / name, "x");
  }
  v::soft_stop_perch(dir);
  for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
  for (const char* kept : {"info.json", "spool.db", ".last-commune-epoch", "inbox/b.MSG", "inbox/c.txt",
                           "inbox/d.msg"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  const fs::path bare = scratch_.path() / "bare";
  fs::create_directories(bare);
  selfcheck::write_file(bare / "ready", "");
  v::soft_stop_perch(bare);  // no inbox: returns normally
  EXPECT_FALSE(fs::exists(bare / "ready"));
}

// Only what is missing is created: a path that exists but is no directory
// comes back as it is, and the steps after it fail as they would.
TEST_F(StateRoot, ExistingPathsThatAreNoDirectoriesAreReturnedAsTheyAre) {
  const fs::path root = scratch_.path();
  const std::pair<const char*, fs::path (*)()> getters[] = {
      {"vrelery", v::vrelery_dir}, {"status", v::status_dir}, {"pulses", v::pulses_dir},
      {"bin", v::bin_dir},         {"psyches/tracked", v::psyche_dir},
  };
  // The parent has to exist so that "psyches/tracked" can be written as a file.
  fs::create_directories(root / "psyches");
  for (const auto& [relative, getter] : getters) {
    selfcheck::write_file(root / relative, "x");
    fs::path got;
    EXPECT_NO_THROW(got = getter()) << relative;
    EXPECT_EQ(got, root / relative);
  }
  EXPECT_FALSE(v::is_perch_online("p"));
  EXPECT_FALSE(v::is_perch_online_or_parent("p"));
  EXPECT_TRUE(v::enumerate_perches().empty());

  // ZYK_HOME now names the regular file "bin". zyk_home returns that path as it is, but
  // status_dir, which lives beneath it, throws Stop.
  platform::env::set("ZYK_HOME", (root / "bin").native());
  fs::path got;
  EXPECT_NO_THROW(got = v::zyk_home());
  EXPECT_EQ(got, root / "bin");
  EXPECT_THROW(v::status_dir(), common::Stop);
}

// An empty ZYK_HOME is ignored. With only HOME set, the root is HOME/.local/state/zyk.
// XDG_STATE_HOME takes precedence once set, and the directory is created. With neither variable,
// zyk_home throws Stop.
TEST(StateRootEnv, EmptyOverrideFallsThroughAndDefaultIsCreated) {
  selfcheck::EnvGuard guard{"ZYK_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_STATE_HOME", "HOME"};
  selfcheck::ScratchDir scratch;
  platform::env::set("ZYK_HOME", "");
  platform::env::unset("LOCALAPPDATA");
  platform::env::unset("USERPROFILE");
  platform::env::unset("XDG_STATE_HOME");
  platform::env::set("HOME", scratch.path().native());
  EXPECT_EQ(v::zyk_home(), scratch.path() / ".local" / "state" / "zyk");
  platform::env::set("XDG_STATE_HOME", (scratch.path() / "state").native());
  EXPECT_EQ(v::zyk_home(), scratch.path() / "state" / "zyk");
  EXPECT_TRUE(fs::is_directory(scratch.path() / "state" / "zyk"));
  platform::env::unset("XDG_STATE_HOME");
  platform::env::unset("HOME");
  EXPECT_THROW(v::zyk_home(), common::Stop);
}

// With nothing usable set, the stop gives the reason why USERPROFILE cannot
// be read.
TEST(StateRootEnv, StopsGiveTheReasonTheVariableCannotBeRead) {
  selfcheck::EnvGuard guard{"ZYK_HOME",       "LOCALAPPDATA", "USERPROFILE",
                            "XDG_STATE_HOME", "HOME",         "CLAUDE_CONFIG_DIR"};
  for (const char* name : {"ZYK_HOME", "LOCALAPPDATA", "XDG_STATE_HOME", "HOME", "CLAUDE_CONFIG_DIR"}) {
    platform::env::unset(name);
  }
  // Joins a Stop's message and cause with " | ". A getter that returns normally gives "no stop".
  auto stop_of = [](auto getter) -> std::string {
    try {
      getter();
    } catch (const common::Stop& stop) {
      return stop.message() + " | " + stop.cause();
    }
    return "no stop";
  };
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "environment variable not found"},
      {"\xff", "environment variable was not valid unicode"},
  };
  // USERPROFILE is either unset or holds the single byte 0xFF, which is not valid UTF-8. Each
  // state must give its own cause to both getters.
  for (const auto& [profile, cause] : cases) {
    if (profile) {
      platform::env::set("USERPROFILE", *profile);
    } else {
      platform::env::unset("USERPROFILE");
    }
    EXPECT_EQ(stop_of(v::zyk_home), std::string("LOCALAPPDATA or USERPROFILE must be set on Windows | ") + cause);
    EXPECT_EQ(stop_of(v::claude_projects_root),
              std::string("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset | ") + cause);
  }
}

TEST(Processes, LivenessOfSpecialPids) {
  EXPECT_TRUE(v::is_pid_alive(platform::process::current_pid()));
  // 0 and 4294967295, the largest 32-bit value, must never count as alive, and neither must the
  // other listed values.
  for (v::Pid pid : {0u, 4194305u, 4294967295u, 2147483648u}) {
    EXPECT_FALSE(v::is_pid_alive(pid)) << pid;
  }
  // This process surviving the call confirms that no signal reached it.
  v::kill_process(4294967295u);  // must not signal every process
  EXPECT_TRUE(v::is_pid_alive(platform::process::current_pid()));
}

// A child that has exited but is not yet reaped is a zombie. The loop polls for up to 200 × 5 ms =
// 1 s, waiting for is_pid_alive to turn false. waitpid reaps the child only after the check.
TEST(Processes, ZombieIsNotAlive) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  for (int i = 0; i < 200 && v::is_pid_alive(static_cast<v::Pid>(child)); ++i) ::usleep(5000);
  EXPECT_FALSE(v::is_pid_alive(static_cast<v::Pid>(child)));
  ::waitpid(child, nullptr, 0);
}

// A command name may hold a line feed, which puts the closing ')' of the stat
// line on a later line of /proc/<pid>/stat.
TEST(Processes, NameWithALineFeedIsStillAlive) {
  // The child writes a byte only after renaming itself, so the parent reads liveness and the table
  // only once the new name is in place.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, "a\nb", 0, 0, 0);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool named = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // Everything is read before the child is killed, and asserted only afterwards. An early ASSERT
  // return therefore never leaves the child running.
  const auto pid = static_cast<v::Pid>(child);
  const bool alive = v::is_pid_alive(pid);
  auto table = platform::process::process_table();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  ASSERT_TRUE(named);
  EXPECT_TRUE(alive);
  ASSERT_TRUE(table.has_value());
  auto entry = table->find(pid);
  ASSERT_NE(entry, table->end());
  EXPECT_EQ(entry->second.exe_name, "a\nb");
  EXPECT_EQ(entry->second.parent, platform::process::current_pid());
}

// Run as "Claude.exe" (a link to sh) -> sh -> this program in probe mode: the
// probe must name the Claude process. Without such an ancestor, the parent.
TEST(Processes, ClaudeAncestorIsFoundAboveTheShell) {
  selfcheck::ScratchDir scratch;
  const fs::path fake = scratch.path() / "Claude.exe";
  fs::create_symlink("/bin/sh", fake);
  const fs::path out = scratch.path() / "probe.txt";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // The inner shell runs this program in probe mode and sends its output to probe.txt. "; true"
  // keeps that shell alive instead of letting it exec the probe.
  const std::string inner = "VREL_TEST_PROBE=ancestor '" + self + "' > '" + out.string() + "'; true";
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(fake.c_str(), "Claude.exe", "-c", ("/bin/sh -c \"" + inner + "\"; true").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  auto text = platform::files::read(out);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, std::to_string(child));

  // In this test process the search still returns a value: the fallback to the parent.
  auto own = v::claude_ancestor_pid();
  ASSERT_TRUE(own.has_value());
}

// "Claude.exe" -> `hops` shells -> the probe: Claude is ancestor hops + 1.
// The tenth ancestor is still looked at; the eleventh is not, and the probe's
// own parent comes back instead.
TEST(Processes, ClaudeAncestorSearchStopsAfterTenAncestors) {
  selfcheck::ScratchDir scratch;
  const fs::path fake = scratch.path() / "Claude.exe";
  fs::create_symlink("/bin/sh", fake);
  const fs::path script = scratch.path() / "hop.sh";
  // "; true" after each command keeps every shell in the chain (no exec).
  selfcheck::write_file(script,
                        "if [ \"$1\" -gt 0 ]; then /bin/sh \"$0\" $(($1 - 1)) \"$2\" \"$3\"; true; "
                        "else VREL_TEST_PROBE=ancestor-and-parent \"$2\" > \"$3\"; true; fi\n");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // "Claude.exe" runs the script itself. With 9 hops it is the probe's tenth ancestor and must be
  // found. With 10 hops it is the eleventh and must not be.
  for (int hops : {9, 10}) {
    const fs::path out = scratch.path() / ("probe-" + std::to_string(hops) + ".txt");
    pid_t child = ::fork();
    if (child == 0) {
      const std::string count = std::to_string(hops);
      ::execl(fake.c_str(), "Claude.exe", script.c_str(), count.c_str(), self.c_str(), out.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hops;
    auto text = platform::files::read(out);
    ASSERT_TRUE(text.has_value()) << hops;
    // The probe writes the found pid, a blank, then its own parent's pid.
    const auto blank = text->find(' ');
    ASSERT_NE(blank, std::string::npos) << *text;
    const std::string found = text->substr(0, blank);
    const std::string parent = text->substr(blank + 1);
    if (hops == 9) {
      EXPECT_EQ(found, std::to_string(child)) << "Claude as the tenth ancestor";
    } else {
      EXPECT_EQ(found, parent) << "Claude as the eleventh ancestor";
      EXPECT_NE(found, std::to_string(child));
    }
  }
}

TEST(NoHardcodedProjectsLiteral, ReportsBothForms) {
  selfcheck::EnvGuard guard{"VREL_SOURCE_ROOT"};
  selfcheck::ScratchDir scratch;
  fs::create_directories(scratch.path() / "src" / "deep");
  // Assembled from pieces, so the literal never appears whole in this file's text.
  const std::string literal = std::string(".claude") + "/" + "projects";
  selfcheck::write_file(scratch.path() / "src" / "a.cpp", "int x;\n// " + literal + "\nauto p = \"" + literal + "\";\n");
  selfcheck::write_file(scratch.path() / "src" / "deep" / "b.hpp",
                        "x.join(\"" + std::string(".claude") + "\")\n   .join('projects');\n");
  selfcheck::write_file(scratch.path() / "src" / "c.txt", literal);
  platform::env::set("VREL_SOURCE_ROOT", scratch.path().native());
  // The named self-check runs against the scratch tree. It must report the quoted literal in
  // a.cpp, a .join(".claude") followed by .join('projects') in b.hpp, and nothing for a .txt file.
  const auto& checks = selfcheck::table();
  auto it = std::find_if(checks.begin(), checks.end(), [](const auto& d) {
    return d.name == "common::vrelery::tests::no_hardcoded_claude_projects_literal";
  });
  ASSERT_NE(it, checks.end());
  auto result = selfcheck::run_one(*it);
  ASSERT_FALSE(result.passed);
  EXPECT_NE(result.message.find("a.cpp:3 contains `" + literal + "` literal"), std::string::npos) << result.message;
  EXPECT_NE(result.message.find("b.hpp:1 contains `.join("), std::string::npos) << result.message;
  EXPECT_EQ(result.message.find("c.txt"), std::string::npos);
}

}  // namespace

}  // namespace vrelery_test
