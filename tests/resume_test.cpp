// The whole standard output of a session resume, one perch at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

#include "common/agent_ids.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"
#include "vrel/resume.hpp"

namespace resume_test {

namespace {

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;

constexpr std::uint32_t kNoSuchPid = 4194305;

// Joins the items, each followed by a newline, so an empty item becomes a blank line and an empty
// list gives an empty string.
std::string lines(std::initializer_list<std::string_view> items) {
  std::string out;
  for (auto item : items) {
    out += std::string(item) + "\n";
  }
  return out;
}

// The block expected for a perch shown as a listener (live="false"). The table expects it for
// Listener perches, for a Capsule perch and for a listener whose pid is BUSY.
std::string listener_block(std::string_view id) {
  std::string i(id);
  return lines({
      "<vrel-active-perch id=\"" + i + "\" live=\"false\">",
      "You have an active vrel listener running as \"" + i + "\".",
      "",
      "Key commands:",
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vrel_messages> XML (PreToolUse "
      "hook). Bash + --once fallback also supported. Process and reply with $VREL reply.",
      "- Send messages: $VREL deliver <target> " + i + " or $VREL send <target> " + i,
      "- List active agents: $VREL list",
      "- Stop listening: /zyk:listen-stop " + i,
      "",
      "DO NOT run /zyk:listen -- your listener is already active.",
      "</vrel-active-perch>",
  });
}

// The block expected for a Live perch whose pid is the living test process or BUSY. The Psyche id
// shown is the perch id with "-psyche" appended.
std::string live_block(std::string_view id) {
  std::string i(id);
  return lines({
      "<vrel-active-perch id=\"" + i + "\" live=\"true\">",
      "You have an active live agent session running as \"" + i + "\".",
      "",
      "You are Self. Your Psyche (" + i + "-psyche) monitors you in the background.",
      "",
      "Key commands:",
      "- Send context updates: $LIVE commune " + i + " <message>",
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vrel_messages> XML (PreToolUse "
      "hook). Bash + --once fallback also supported. Process and reply with $VREL reply.",
      "- Send messages: $VREL deliver <target> " + i + " or $VREL send <target> " + i,
      "- Schedule reminders: $VREL new-alarm " + i + " <time> -- <message>",
      "- Save context: $LIVE context-save " + i + " <summary>",
      "- Stop session: /zyk:live-stop " + i,
      "",
      "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.",
      "Wait for user input or a background task to complete.",
      "",
      "DO NOT run /zyk:live or /zyk:listen -- your session is already active.",
      "</vrel-active-perch>",
  });
}

// In the table, only the Live perch with a BUSY pid expects this warning, and it comes after that
// perch's context block.
std::string orphan_warning(std::string_view id) {
  std::string i(id);
  return lines({
      "<vrel_orphan_warning id=\"" + i + "\">",
      "Your live perch exists but has no active poll listener. Messages will be queued but not delivered "
      "until you re-poll.",
      "",
      "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
      "[INCOMING VREL]:",
      "$VREL poll " + i + " listen --live",
      "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.",
      "",
      "Or revive the full live session (restarts Psyche too):",
      "$LIVE revive " + i,
      "</vrel_orphan_warning>",
  });
}

// A scratch state root that is also the current directory.
struct ScratchHome {
  // Members are built in declaration order and destroyed in reverse. So the process state is held
  // before the scratch home exists, and cwd is built before the constructor body changes
  // directory.
  selfcheck::Held held = selfcheck::hold_process_state();
  selfcheck::ScratchHome home;
  selfcheck::CwdGuard cwd;

  ScratchHome() { EXPECT_TRUE(platform::env::set_current_dir(home.path()).has_value()); }
  // Where resume is expected to record the ids it bumps. The tests check whether it exists and
  // what it holds.
  fs::path project_file() const { return home.path() / ".claude" / "LIVE_AGENT_IDS.json"; }
};

// By default, a Listener owned by the test's own living pid whose parent is the Claude ancestor
// found for this process.
struct Perch {
  std::string dir;
  PerchState state = PerchState::Listener;
  common::types::PidValue pid = platform::process::current_pid();
  enum class Parent { Claude, None, Foreign } parent = Parent::Claude;
  std::string vrel_id = {};  // the directory name when empty
};

// Creates the perch directory with an inbox and an info.json. The record's id falls back to the
// directory name when vrel_id is empty.
void write_perch(const Perch& p) {
  const fs::path perch = common::vrelery::vrelery_dir() / p.dir;
  fs::create_directories(perch / "inbox");
  auto info = InfoJson::create(p.vrel_id.empty() ? p.dir : p.vrel_id, "listen", 0, "test-session", p.state,
                               std::nullopt, std::nullopt);
  info.pid = p.pid;
  // With Parent::None, parent_pid stays as InfoJson::create left it. With Foreign it names a pid
  // that the tests treat as belonging to no process.
  if (p.parent == Perch::Parent::Claude) {
    info.parent_pid = common::vrelery::claude_ancestor_pid();
  } else if (p.parent == Perch::Parent::Foreign) {
    info.parent_pid = kNoSuchPid;
  }
  selfcheck::write_file(perch / "info.json", info.to_json());
}

// Entries that are no perch: a plain file, a directory without a record, an
// unparsable record.
void write_noise() {
  // Every case writes these beside its perch and expects output for that perch alone, so resume
  // must skip all three kinds of entry without printing.
  const fs::path dir = common::vrelery::vrelery_dir();
  selfcheck::write_file(dir / "stray-file", "{}");
  fs::create_directories(dir / "no-record");
  fs::create_directories(dir / "bad-record");
  selfcheck::write_file(dir / "bad-record" / "info.json", "{not json");
}

// Captures standard output, and requires that resume writes nothing to standard error.
std::string run_resume() {
  platform::console::Capture capture;
  vrel::resume::inject_active_perch_context();
  EXPECT_EQ(capture.err_text(), "");
  return capture.out_text();
}

struct Case {
  const char* what;
  Perch perch;
  // When bumped is true, the project file must exist and hold exactly one id, the perch's
  // directory name.
  const char* context;  // stored <id>.md, or nullptr
  std::string expected;
  bool bumped;
};

TEST(SessionResume, WholeOutputPerPerch) {
  // The foreign-parent case depends on this. If a Claude ancestor is found, the perch is someone
  // else's and is skipped. If none is found, it is printed and bumped like any living Live perch.
  const bool claude_known = common::vrelery::claude_ancestor_pid().has_value();
  // Worked examples from the table. The output uses the directory name "lis-1", not the record's
  // "record-name". Context "## Status\nrunning\n\n  \n" prints with its trailing whitespace gone.
  // A dead pid prints nothing even with stored context.
  const Case cases[] = {
      {"listener, record under another name", {.dir = "lis-1", .vrel_id = "record-name"}, nullptr,
       listener_block("lis-1"), false},
      {"listener without parent", {.dir = "lis-2", .parent = Perch::Parent::None}, nullptr,
       listener_block("lis-2"), false},
      {"capsule prints as a listener", {.dir = "cap", .state = PerchState::Capsule}, nullptr,
       listener_block("cap"), false},
      {"live with a living pid, no context", {.dir = "agent-a", .state = PerchState::Live}, nullptr,
       live_block("agent-a"), true},
      {"live with a living pid and context",
       {.dir = "agent-b", .state = PerchState::Live},
       "## Status\nrunning\n\n  \n",
       live_block("agent-b") + "<psyche-context id=\"agent-b\">\n## Status\nrunning</psyche-context>\n", true},
      {"live with BUSY pid and context",
       {.dir = "agent-c", .state = PerchState::Live, .pid = std::string("BUSY")},
       "notes\t \n",
       live_block("agent-c") + "<psyche-context id=\"agent-c\">\nnotes</psyche-context>\n" +
           orphan_warning("agent-c"),
       true},
      {"listener with BUSY pid", {.dir = "lis-busy", .pid = std::string("BUSY")}, nullptr,
       listener_block("lis-busy"), false},
      {"dead pid", {.dir = "agent-dead", .state = PerchState::Live, .pid = kNoSuchPid}, "ctx", "", false},
      {"live, a name that is not UTF-8", {.dir = "bad\xff", .state = PerchState::Live, .vrel_id = "bad"},
       nullptr, "", false},
      {"worker id", {.dir = "foo-w1"}, nullptr, "", false},
      {"psyche", {.dir = "agent-a-psyche", .state = PerchState::Psyche}, nullptr, "", false},
      {"spine", {.dir = "sp", .state = PerchState::Spine}, nullptr, "", false},
      {"touch", {.dir = "to", .state = PerchState::Touch}, nullptr, "", false},
      {"foreign parent", {.dir = "theirs", .state = PerchState::Live, .parent = Perch::Parent::Foreign},
       nullptr, claude_known ? "" : live_block("theirs"), !claude_known},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh scratch home for each case, so perches and the project file of earlier cases never
    // carry over.
    ScratchHome home;
    write_noise();
    write_perch(c.perch);
    // The context file is named after the directory, not the record id, and lives in the psyche
    // directory.
    if (c.context != nullptr) {
      selfcheck::write_file(common::vrelery::psyche_dir() / (c.perch.dir + ".md"), c.context);
    }
    EXPECT_EQ(run_resume(), c.expected);
    // An ASSERT failure here returns from the whole test, so later cases in the table are not run.
    ASSERT_EQ(fs::exists(home.project_file()), c.bumped);
    if (c.bumped) {
      auto state = common::agent_ids::read_from(home.project_file());
      ASSERT_EQ(state.ids.size(), 1u);
      EXPECT_EQ(state.ids[0].id, c.perch.dir);
      // Resume adds the id but does not set last_used.
      EXPECT_EQ(state.last_used, "");
    }
  }
}

// Even with no perches, resume leaves a vrelery directory under the state root, while printing
// nothing and writing no project file.
TEST(SessionResume, EmptyStateRootPrintsNothing) {
  ScratchHome home;
  EXPECT_EQ(run_resume(), "");
  EXPECT_FALSE(fs::exists(home.project_file()));
  EXPECT_TRUE(fs::is_directory(home.home.path() / "vrelery"));
}

TEST(SessionResume, ReattachKeepsLastUsed) {
  ScratchHome home;
  // Seeds the project file with a Start event for "earlier", which the test then expects as
  // last_used.
  common::agent_ids::bump_at(home.project_file(), "earlier", common::agent_ids::AgentEvent::Start);
  write_perch({.dir = "agent-r", .state = PerchState::Live});
  run_resume();
  auto state = common::agent_ids::read_from(home.project_file());
  EXPECT_EQ(state.last_used, "earlier");
  // The reattached perch is appended after the seeded id instead of replacing it, and last_used
  // keeps the earlier value.
  ASSERT_EQ(state.ids.size(), 2u);
  EXPECT_EQ(state.ids[1].id, "agent-r");
}

}  // namespace

}  // namespace resume_test
