// Files a user links into the state tree or the project (a context kept in a
// notes repository, a project's .claude shared through a dotfiles manager):
// each is read as the file it names, and a call that rewrites or empties one
// replaces the link with a plain file, leaving the linked file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"
#include "live/context.hpp"
#include "live/fork.hpp"
#include "live/start.hpp"
#include "live/wrapper/wrapper.hpp"
#include "platform/child.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"
#include "vrel/new_alarm.hpp"

namespace linked_files_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
namespace ctx = live::context;
namespace na = vrel::new_alarm;

// A private state root beside a directory of the user's own, and a git
// identity for the commits through a scratch global config.
class LinkedFiles : public ::testing::Test {
 protected:
  // Declared first, so it is built before scratch_ and destroyed after it; it lists every variable
  // SetUp sets.
  selfcheck::EnvGuard guard_{"ZYK_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM"};
  selfcheck::ScratchDir scratch_;
  fs::path notes_;  // the user's files the links name

  void SetUp() override {
    // The state root lies inside the scratch directory but apart from notes_, so each link in the
    // tree names a file outside the tree.
    platform::env::set("ZYK_HOME", (scratch_.path() / "root").native());
    const fs::path config = scratch_.path() / "gitconfig";
    // The scratch global config gives commits an identity, a main branch and no signing;
    // GIT_CONFIG_NOSYSTEM keeps the system config out, so git_commit_context does not depend on
    // the machine's settings.
    selfcheck::write_file(config,
                          "[user]\n\tname = Vrel Test\n\temail = vrel@example.invalid\n"
                          "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n");
    platform::env::set("GIT_CONFIG_GLOBAL", config.native());
    platform::env::set("GIT_CONFIG_NOSYSTEM", "1");
    notes_ = scratch_.path() / "notes";
    fs::create_directories(notes_);
  }

  // A git run on the context directory's own repository.
  static std::string git(std::vector<std::string> args) {
    // Prepending --git-dir=.git makes git use the context directory's own repository instead of
    // one found by searching upward. Stdout is captured, and a run that never starts gives "<not
    // started>", so the comparison fails with readable text.
    auto command = ctx::git_command();
    args.insert(args.begin(), "--git-dir=.git");
    command.args = std::move(args);
    command.working_dir = ctx::context_dir();
    command.stdout_mode = platform::child::Output::Capture;
    auto finished = platform::child::run(command);
    return finished ? finished->stdout_bytes : "<not started>";
  }
};

// Each id followed by a space, then the last used id: ids zorvel and kembrin with last_used
// kembrin give "zorvel kembrin last_used=kembrin".
std::string ids_text(const common::agent_ids::AgentIdsState& state) {
  std::string text;
  for (const auto& entry : state.ids) text += entry.id + " ";
  return text + "last_used=" + state.last_used;
}

// Each message followed by a space: "later" then "new" gives "later new ".
std::string messages(const std::vector<na::AlarmEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) text += entry.message + " ";
  return text;
}

// The file's text, or "<none>" when there is no file.
std::string text_of(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? selfcheck::read_file(path) : "<none>";
}

// A version 2 ids file with one entry, whose id is also last_used.
std::string history_text(std::string_view id) {
  return R"({"version":2,"ids":[{"id":")" + std::string(id) +
         R"(","last_active":"2026-01-01T00:00:00Z"}],"last_used":")" + std::string(id) + R"("})";
}

TEST_F(LinkedFiles, AreReadAsTheirTargetsAndReplacedWhenRewritten) {
  const fs::path psyche = v::psyche_dir();
  const fs::path project = scratch_.path() / "project" / ".claude";
  fs::create_directories(project);
  // An epoch one hour ahead of now, so the single cached entry lies in the future when each pulse
  // case reads it.
  const std::string later = std::to_string(common::time::unix_now() + 3600);
  const std::string cache = R"([{"epoch":)" + later + R"(,"message":"later"}])";

  struct Case {
    const char* file;
    fs::path link;  // in the tree, naming a file in notes_
    std::string linked_text;
    std::function<std::string()> call;
    std::string expected;
    bool replaced;  // whether the call leaves a plain file in the link's place
  };
  // The link's file name also names its target in notes_ (see the loop), so no two cases may share
  // a file name.
  const Case cases[] = {
      {"<id>.md", psyche / "md.md", "# kept in notes\n",
       [] { return ctx::load_psyche_context("md").value_or("nothing"); }, "# kept in notes\n",
       false},
      {"<id>-memformat.xml", psyche / "mf-memformat.xml", "<m/>\n",
       [&] {
         // A plain context file beside the linked memformat file; the expected text is the
         // memformat wrapped in its tags, followed by this context.
         selfcheck::write_file(psyche / "mf.md", "ctx\n");
         return ctx::load_psyche_context("mf").value_or("nothing");
       },
       "<memformat>\n<m/>\n</memformat>\n\nctx\n", false},
      {"status/<id>.json", ctx::psyche_status_path("st"),
       R"({"generation":7,"session_name":"s","last_started":"t"})",
       [&] {
         selfcheck::write_file(psyche / "st.md", "ctx\n");
         // The expected subject "st g7 #1" and tag "st-gen-7" carry generation 7, which can only
         // come from the status file read through its link.
         ctx::git_commit_context(psyche, "st");
         return git({"log", "--format=%s"}) + git({"tag", "-l"});
       },
       "st g7 #1\nst-gen-7\n", false},
      {"LIVE_AGENT_IDS.json, read", project / "LIVE_AGENT_IDS.json", history_text("zorvel"),
       [&] { return ids_text(common::agent_ids::read_from(project / "LIVE_AGENT_IDS.json")); },
       "zorvel last_used=zorvel", false},
      {"LIVE_AGENT_IDS.json, bump", project / "bumped.json", history_text("zorvel"),
       [&] {
         // The bump rewrites the file: kembrin is added and becomes last_used, and the link must
         // give way to a plain file.
         common::agent_ids::bump_at(project / "bumped.json", "kembrin",
                                    common::agent_ids::AgentEvent::Start);
         return ids_text(common::agent_ids::read_from(project / "bumped.json"));
       },
       "zorvel kembrin last_used=kembrin", true},
      {"pulses/<id>.json, loaded", v::pulses_dir() / "loaded.json", cache,
       [&] { return messages(na::load_with_mtime(v::pulses_dir() / "loaded.json").entries); },
       "later ", false},
      {"pulses/<id>.json, outstanding-pulses block", v::pulses_dir() / "block.json", cache,
       [] {
         live::wrapper::PsycheWrapperState state;
         state.self_id = "block";
         // Only the id is set, so the outstanding-pulses block must come from the linked pulses
         // file through self_id.
         const std::string block = live::wrapper::build_passive_ctx(state);
         return block.find(": \"later\"\n") != std::string::npos ? "listed"
                                                                 : "not listed: " + block;
       },
       "listed", false},
      {"pulses/<id>.json, added to", v::pulses_dir() / "added.json", cache,
       [&] {
         const fs::path path = v::pulses_dir() / "added.json";
         // Returns "refused" if the add fails, so that failure shows in the comparison.
         if (!na::add_to_cache(path, {1, "new"})) return std::string("refused");
         return messages(na::load_with_mtime(path).entries);
       },
       "later new ", true},
      {"<src>.md, forked", psyche / "src1.md", "# source\n",
       [&] {
         auto forked = live::fork::fork_files_only("src1", "new1");
         return forked ? text_of(psyche / "new1.md") : forked.error();
       },
       "# source\n", false},
      {"<src>-memformat.xml, forked", psyche / "src2-memformat.xml", "<m/>\n",
       [&] {
         selfcheck::write_file(psyche / "src2.md", "ctx\n");
         // The captured standard error is appended to the result, so any warning the fork prints
         // makes the case fail.
         platform::console::Capture capture;
         auto forked = live::fork::fork_files_only("src2", "new2");
         return forked ? text_of(psyche / "new2-memformat.xml") + capture.err_text()
                       : forked.error();
       },
       "<m/>\n", false},
      {"<id>.md, amended", psyche / "am.md", "# notes\n",
       [&] {
         platform::console::Capture capture;
         auto amended = ctx::amend_signoff_result("am", "after signoff");
         if (!amended) return amended.error();
         const std::string text = text_of(psyche / "am.md");
         // The amendment heading has a parenthesised part that varies, so only the prefix and the
         // suffix are checked; together they show the notes were kept and the text was appended.
         const bool whole = text.starts_with("# notes\n\n## Post-Signoff Amendment (") &&
                            text.ends_with(")\nafter signoff\n");
         return whole ? std::string("amended") : "torn: " + text;
       },
       "amended", true},
      {"<id>.log, relocated", psyche / "lg.log", "the last run\n",
       [&] {
         const fs::path old = scratch_.path() / "old-logs";
         live::start::relocate_log_file(psyche / "lg.log", old, "lg.log");
         std::error_code ec;
         // relocate_log_file must move the text to old-logs and leave an empty plain file in place
         // of the link.
         return text_of(old / "lg.log") + ", " + std::to_string(fs::file_size(psyche / "lg.log", ec)) +
                " bytes left";
       },
       "the last run\n, 0 bytes left", true},
  };
  // Counts the cases with any failure, for the summary after the loop.
  int wrong = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path linked = notes_ / c.link.filename();
    selfcheck::write_file(linked, c.linked_text);
    // create_symlink throws if the link path already exists, so each case needs a fresh link path.
    fs::create_symlink(linked, c.link);
    const std::string got = c.call();
    std::error_code ec;
    // symlink_status does not follow the link, so the type is regular only where a plain file has
    // replaced the link.
    const bool plain = fs::symlink_status(c.link, ec).type() == fs::file_type::regular;
    // The target in notes_ must keep its text, whether the call only read it or replaced the link.
    const bool kept = text_of(linked) == c.linked_text;
    // Each bool counts as 1, so a case adds 1 for each of the three checks it fails.
    wrong += got != c.expected || plain != c.replaced || !kept;
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(plain, c.replaced) << (c.replaced ? "the link stayed" : "the link was replaced");
    EXPECT_TRUE(kept) << "the linked file changed: " << text_of(linked);
  }
  EXPECT_EQ(wrong, 0) << wrong << " of " << std::size(cases) << " linked files went wrong";
}

}  // namespace

}  // namespace linked_files_test
