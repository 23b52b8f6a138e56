#include "live/context.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

#include "child_process.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/vrelery.hpp"
#include "live/fork.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "selfcheck/check.hpp"
#include "syscall_faults.hpp"

namespace context_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
namespace ctx = live::context;

// A private state root, and a git identity for the children through a
// scratch global config.
class Context : public ::testing::Test {
 protected:
  selfcheck::EnvGuard guard_{"ZYK_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "PATH"};
  selfcheck::ScratchDir scratch_;
  fs::path dir_;

  void SetUp() override {
    platform::env::set("ZYK_HOME", (scratch_.path() / "root").native());
    write_git_config("");
    platform::env::set("GIT_CONFIG_NOSYSTEM", "1");
    dir_ = ctx::context_dir();
  }

  // The scratch global config: an identity (unless left out) and `extra`.
  void write_git_config(std::string_view extra, bool identity = true) {
    const fs::path config = scratch_.path() / "gitconfig";
    selfcheck::write_file(
        config,
        std::string(identity ? "[user]\n\tname = Vrel Test\n\temail = vrel@example.invalid\n"
                             : "") +
            "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n" + std::string(extra));
    platform::env::set("GIT_CONFIG_GLOBAL", config.native());
  }

  void write(std::string_view name, std::string_view text) { selfcheck::write_file(dir_ / name, text); }

  // No git on the PATH: the amendment's file work alone.
  void without_git() {
    const fs::path empty = scratch_.path() / "no-git";
    fs::create_directories(empty);
    platform::env::set("PATH", empty.native());
  }

  static std::string git_at(const fs::path& dir, std::vector<std::string> args) {
    auto command = ctx::git_command();
    command.args = std::move(args);
    command.working_dir = dir;
    command.stdout_mode = platform::child::Output::Capture;
    auto finished = platform::child::run(command);
    return finished ? finished->stdout_bytes : "<not started>";
  }
  // A git run on the context directory's own repository, never one above it.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), "--git-dir=.git");
    return git_at(dir_, std::move(args));
  }
  std::string subjects() { return git({"log", "--format=%s"}); }
  // The latest commit; empty before the first.
  std::string head() { return git({"log", "-1", "--format=%H"}); }
};

constexpr std::string_view kBaseline = "# alpha\nbaseline\n";

// The notes of a context that is kBaseline followed by whole amendment
// sections; nothing when the text is torn or empty.
std::optional<std::vector<std::string>> notes_in(const std::string& text) {
  if (text == kBaseline) return std::vector<std::string>{};
  const std::string_view base = kBaseline.substr(0, kBaseline.size() - 1);
  if (!text.starts_with(base) || !text.ends_with('\n')) return std::nullopt;
  const std::string rest = text.substr(base.size(), text.size() - base.size() - 1);
  static const std::regex section("\n\n## Post-Signoff Amendment \\([^)\n]+\\)\n([^\n]+)");
  std::vector<std::string> notes;
  std::size_t at = 0;
  for (auto it = std::sregex_iterator(rest.begin(), rest.end(), section); it != std::sregex_iterator();
       ++it) {
    if (static_cast<std::size_t>(it->position()) != at) return std::nullopt;
    notes.push_back((*it)[1]);
    at += static_cast<std::size_t>(it->length());
  }
  if (at != rest.size() || notes.empty()) return std::nullopt;
  return notes;
}

TEST(StripPulseLog, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"## Pulse Log (gen1)\nx\n", "\n"},
      {"a\n  ## Pulse Log (gen1)\nb\n", "a\n  ## Pulse Log (gen1)\nb\n"},
      {"a\n## Pulse Log (gen2)\np\n## Later\nq\n", "a\n"},
      {"a \t\r\n\n## Pulse Log (gen2)", "a\n"},
      {"no final line feed", "no final line feed"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(ctx::strip_pulse_log(input), expected) << input;
  }
}

TEST_F(Context, LoadsMemformatBeforeTheContextFile) {
  EXPECT_EQ(ctx::load_psyche_context("a"), std::nullopt);
  write("a-memformat.xml", "<m/>");
  EXPECT_EQ(ctx::load_psyche_context("a"), "<memformat>\n<m/></memformat>\n\n");
  write("b.md", "# b\n");
  EXPECT_EQ(ctx::load_psyche_context("b"), "# b\n");
  write("a.md", "# a\n\n## Pulse Log (gen1)\np\n");
  EXPECT_EQ(ctx::load_psyche_context_stripped("a"), "<memformat>\n<m/></memformat>\n\n# a\n");
  write("c.md", "\xff\n");  // not UTF-8: passed over
  EXPECT_EQ(ctx::load_psyche_context("c"), std::nullopt);
}

TEST_F(Context, StatusRecordIsReadStrictly) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {R"({"generation":3,"session_name":"s","last_started":"t","extra":1})", 3},
      {R"({"last_started":"t","generation":4294967295,"session_name":"s"})", 4294967295u},
      {R"([7,"s","t"])", 7},
      {R"({"generation":3,"session_name":"s"})", std::nullopt},
      {R"({"generation":3,"generation":4,"session_name":"s","last_started":"t"})", std::nullopt},
      {R"({"generation":"3","session_name":"s","last_started":"t"})", std::nullopt},
      {R"({"generation":3.0,"session_name":"s","last_started":"t"})", std::nullopt},
      {R"({"generation":4294967296,"session_name":"s","last_started":"t"})", std::nullopt},
      {R"({"generation":-1,"session_name":"s","last_started":"t"})", std::nullopt},
      {R"([7,"s"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, generation] : cases) {
    selfcheck::write_file(ctx::psyche_status_path("a"), text);
    auto status = ctx::read_psyche_status("a");
    EXPECT_EQ(status ? std::optional(status->generation) : std::nullopt, generation) << text;
  }
}

TEST_F(Context, CommitsAreNumberedPerGenerationAndEachGenerationIsTaggedOnce) {
  write("alpha.md", "one\n");
  selfcheck::write_file(ctx::psyche_status_path("alpha"), "{malformed");
  ctx::git_commit_context(dir_, "alpha");
  EXPECT_EQ(subjects(), "alpha g1 #1\n");
  EXPECT_EQ(git({"tag", "-l"}), "alpha-gen-1\n");
  const std::string first = git({"rev-parse", "alpha-gen-1"});

  write("alpha.md", "two\n");
  write("alpha.log", "log\n");
  write("alpha-memformat.xml", "<m/>");
  // Another agent whose id ends in "alpha" does not count towards alpha's numbers.
  write("x-alpha.md", "x\n");
  ctx::git_commit_context(dir_, "x-alpha");
  ctx::git_commit_context(dir_, "alpha");
  EXPECT_EQ(subjects(), "alpha g1 #2\nx-alpha g1 #1\nalpha g1 #1\n");
  EXPECT_EQ(git({"ls-files"}), "alpha-memformat.xml\nalpha.log\nalpha.md\nx-alpha.md\n");

  selfcheck::write_file(ctx::psyche_status_path("alpha"),
                        R"({"generation":2,"session_name":"s","last_started":"t"})");
  write("alpha.md", "three\n");
  ctx::git_commit_context(dir_, "alpha");
  EXPECT_EQ(subjects().substr(0, 12), "alpha g2 #1\n");
  EXPECT_EQ(git({"tag", "-l"}), "alpha-gen-1\nalpha-gen-2\nx-alpha-gen-1\n");
  EXPECT_EQ(git({"rev-parse", "alpha-gen-1"}), first);

  // Nothing to commit: the commit fails, yet the new generation gets its tag.
  const std::string before = subjects();
  selfcheck::write_file(ctx::psyche_status_path("alpha"),
                        R"({"generation":3,"session_name":"s","last_started":"t"})");
  ctx::git_commit_context(dir_, "alpha");
  EXPECT_EQ(subjects(), before);
  EXPECT_EQ(git({"rev-parse", "alpha-gen-3"}), git({"rev-parse", "HEAD"}));
}

// The numbering's anchored pattern holds whatever pattern type the user's git
// config sets.
TEST_F(Context, CommitsAreNumberedUnderEveryGrepPatternType) {
  for (const char* type : {"basic", "extended", "fixed", "perl", "default"}) {
    write_git_config(fmt::format("[grep]\n\tpatternType = {}\n", type));
    dir_ = ctx::context_dir() / type;
    fs::create_directories(dir_);
    write("delta.md", "one\n");
    ctx::git_commit_context(dir_, "delta");
    write("delta.md", "two\n");
    ctx::git_commit_context(dir_, "delta");
    EXPECT_EQ(subjects(), "delta g1 #2\ndelta g1 #1\n") << type;
  }
}

TEST_F(Context, WithoutGitTheReadyAgentIsWarnedByItsPsyche) {
  selfcheck::ScratchDir empty;
  platform::env::set("PATH", empty.path().native());
  write("bravo.md", "b\n");
  fs::create_directories(v::perch_dir("bravo"));
  ctx::git_commit_context(dir_, "bravo");
  EXPECT_FALSE(fs::exists(v::perch_dir("bravo") / "spool.db"));
  EXPECT_FALSE(fs::exists(dir_ / ".git"));

  selfcheck::write_file(v::ready_file("bravo"), "");
  ctx::git_commit_context(dir_, "bravo");
  auto rows = common::spool::peek_all("bravo", v::vrelery_dir());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "bravo-psyche");
  EXPECT_EQ((*rows)[0].body,
            "WARNING: git is not installed. Psyche context is being saved but has no version "
            "history. Install git for full audit trail.");
}

TEST_F(Context, AmendmentKeepsOneEmptyLineBeforeItsHeading) {
  write("carol.md", "# carol\nstate\n\n\n \n");
  fs::create_directories(v::perch_dir("carol"));
  auto result = ctx::amend_signoff_result("carol", "  \n late note \t\n");
  ASSERT_TRUE(result.has_value()) << result.error();
  const std::string content = selfcheck::read_file(dir_ / "carol.md");
  const std::regex expected(
      "# carol\nstate\n\n## Post-Signoff Amendment "
      "\\(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d\\)\nlate note\n");
  EXPECT_TRUE(std::regex_match(content, expected)) << content;
  EXPECT_TRUE(fs::exists(v::last_commune_epoch_path("carol")));
  EXPECT_EQ(subjects(), "carol g1 #1\n");
}

TEST_F(Context, AmendmentRefusals) {
  fs::create_directories(dir_ / "dir.md");
  // Reads, but its new text cannot be written beside it.
  write("blocked.md", "# blocked\n");
  fs::create_directories(dir_ / "blocked.md.tmp");
  write("alpha.md", kBaseline);
  // The failures carry the operating system's text alone, no path.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"../x", "note", "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}"},
      {"ghost", "note", "NO-CONTEXT:ghost (nothing to amend \u2014 no stored context)"},
      {"dir", "note", "failed to read context file: " + std::generic_category().message(EISDIR)},
      {"blocked", "note",
       "failed to write amended context: " + std::generic_category().message(EISDIR)},
      {"alpha", "caf\xe9 note",
       "amendment body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
  };
  for (const auto& [id, note, expected] : cases) {
    auto result = ctx::amend_signoff_result(id, note);
    EXPECT_EQ(result.has_value() ? "<amended>" : result.error(), expected) << id;
    EXPECT_FALSE(fs::exists(v::last_commune_epoch_path(id))) << id;
  }
  EXPECT_EQ(selfcheck::read_file(dir_ / "blocked.md"), "# blocked\n");
  EXPECT_EQ(selfcheck::read_file(dir_ / "alpha.md"), kBaseline);
  EXPECT_EQ(ctx::load_psyche_context("alpha"), kBaseline);
  EXPECT_FALSE(fs::exists(dir_ / ".git"));

  // A blank note is refused before the psyche directory is looked at.
  platform::env::set("ZYK_HOME", (scratch_.path() / "fresh").native());
  EXPECT_EQ(ctx::amend_signoff_result("carol", " \n\t").error(), "empty amendment body");
  EXPECT_FALSE(fs::exists(scratch_.path() / "fresh" / "psyches"));
}

// Writers in four processes amend one agent at once while this process reads
// the context and forks it: every acknowledged note is kept, and every read
// and every copy is the old or a new whole text.
TEST_F(Context, ConcurrentAmendmentsOfOneAgentAreAllKept) {
  without_git();
  write("alpha.md", kBaseline);
  fs::create_directories(v::perch_dir("alpha"));
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  std::vector<std::unique_ptr<test_child::Child>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<test_child::Child>([i] {
      std::string acknowledged;
      for (int k = 0; k < kEach; ++k) {
        const std::string note = fmt::format("p{}-{}", i, k);
        if (ctx::amend_signoff_result("alpha", note)) acknowledged += note + "\n";
      }
      return acknowledged;
    }));
  }
  int reads = 0;
  int torn = 0;
  const auto running = [&] { return std::ranges::any_of(writers, [](auto& w) { return w->running(); }); };
  do {
    const auto loaded = ctx::load_psyche_context("alpha");
    torn += !loaded || !notes_in(*loaded) ? 1 : 0;
    const auto forked = live::fork::fork_files_only("alpha", "copy");
    torn += !forked || !notes_in(selfcheck::read_file(dir_ / "copy.md")) ? 1 : 0;
    reads += 2;
  } while (running());

  std::set<std::string> acknowledged;
  for (auto& writer : writers) {
    std::istringstream lines(writer->result());
    for (std::string note; std::getline(lines, note);) acknowledged.insert(note);
  }
  const std::string final_text = selfcheck::read_file(dir_ / "alpha.md");
  const auto kept = notes_in(final_text);
  EXPECT_TRUE(kept.has_value()) << "the context is torn: " << final_text;
  // Counted in a torn text too, for the figures.
  std::multiset<std::string> kept_notes;
  static const std::regex section("## Post-Signoff Amendment \\([^)\n]+\\)\n([^\n]+)");
  for (auto it = std::sregex_iterator(final_text.begin(), final_text.end(), section);
       it != std::sregex_iterator(); ++it) {
    kept_notes.insert((*it)[1]);
  }
  int lost = 0;
  for (const auto& note : acknowledged) lost += kept_notes.contains(note) ? 0 : 1;
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  RecordProperty("lost", lost);
  RecordProperty("torn reads", torn);
  EXPECT_EQ(acknowledged.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(kept_notes.size(), acknowledged.size()) << "a note was stored twice or never acknowledged";
  EXPECT_EQ(torn, 0) << "of " << reads << " reads and copies";
}

// An amender SIGKILLed just before and just after each of its file system
// calls in turn leaves the old text or the amended one, whole.
TEST_F(Context, AmendmentKilledAtAnyCallLeavesTheOldOrTheNewWholeText) {
  without_git();
  fs::create_directories(v::perch_dir("alpha"));
  int points = 0;
  int broken = 0;
  for (auto strike : {syscall_faults::Strike::KillBefore, syscall_faults::Strike::KillAfter}) {
    for (std::size_t nth = 1;; ++nth) {
      write("alpha.md", kBaseline);
      test_child::Child amender([&] {
        syscall_faults::Plan plan(nth, strike);
        (void)ctx::amend_signoff_result("alpha", "late");
        return std::string("ran");
      });
      const std::string outcome = amender.result();
      if (outcome == "ran") break;  // the amendment made fewer calls than nth
      ASSERT_EQ(outcome, "<child died: 9>");
      ++points;
      const std::string text = selfcheck::read_file(dir_ / "alpha.md");
      const auto notes = notes_in(text);
      const bool whole = notes && (notes->empty() || *notes == std::vector<std::string>{"late"});
      broken += whole ? 0 : 1;
      EXPECT_TRUE(whole) << "killed at call " << nth << ": \"" << text << "\"";
    }
  }
  RecordProperty("kill points", points);
  RecordProperty("emptied or torn", broken);
  EXPECT_GT(points, 4);
}

// Four agents amend at once: every amendment is its own commit, holding its
// own agent's file under its own subject, numbered 1 to n per agent.
TEST_F(Context, AgentsAmendingAtOnceAreEachCommittedUnderTheirOwnSubject) {
  constexpr int kAgents = 4;
  constexpr int kEach = 5;
  for (int i = 0; i < kAgents; ++i) {
    write(fmt::format("agent{}.md", i), "# agent\n");
    fs::create_directories(v::perch_dir(fmt::format("agent{}", i)));
  }
  const auto counts = test_child::run_all(kAgents, [](int i) {
    int done = 0;
    for (int k = 0; k < kEach; ++k) {
      done += ctx::amend_signoff_result(fmt::format("agent{}", i), fmt::format("n{}", k)) ? 1 : 0;
    }
    return std::to_string(done);
  });
  int made = 0;
  for (const auto& count : counts) made += std::atoi(count.c_str());

  // Each commit as "\x01subject\n\nfile\n...".
  std::istringstream log(git({"log", "--format=%x01%s", "--name-only"}));
  std::map<std::string, std::set<int>> numbers;
  int commits = 0;
  int wrong = 0;
  std::string chunk;
  std::getline(log, chunk, '\x01');
  static const std::regex subject_form("(agent\\d) g1 #(\\d+)");
  while (std::getline(log, chunk, '\x01')) {
    ++commits;
    std::istringstream lines(chunk);
    std::string subject;
    std::getline(lines, subject);
    std::set<std::string> files;
    for (std::string file; std::getline(lines, file);) {
      if (!file.empty()) files.insert(file);
    }
    std::smatch match;
    if (!std::regex_match(subject, match, subject_form) ||
        files != std::set<std::string>{match[1].str() + ".md"} ||
        !numbers[match[1]].insert(std::stoi(match[2])).second) {
      ++wrong;
      ADD_FAILURE() << "commit \"" << subject << "\" holds " << chunk;
    }
  }
  RecordProperty("amendments", made);
  RecordProperty("commits", commits);
  RecordProperty("wrongly committed", wrong);
  EXPECT_EQ(made, kAgents * kEach);
  EXPECT_EQ(commits, kAgents * kEach);
  for (int i = 0; i < kAgents; ++i) {
    const std::string agent = fmt::format("agent{}", i);
    EXPECT_EQ(numbers[agent].size(), static_cast<std::size_t>(kEach)) << agent;
    EXPECT_EQ(git({"show", "HEAD:" + agent + ".md"}), selfcheck::read_file(dir_ / (agent + ".md")));
    EXPECT_EQ(git({"tag", "-l", agent + "-gen-1"}), agent + "-gen-1\n");
  }
}

// Ids are valid with a leading '-'; git must take them as names, not options.
TEST_F(Context, IdsThatLookLikeOptionsAreCommittedAndTagged) {
  for (const std::string id : {"-dash", "--help"}) {
    write(id + ".md", "# x\n");
    auto result = ctx::amend_signoff_result(id, "note");
    ASSERT_TRUE(result.has_value()) << result.error();
  }
  EXPECT_EQ(subjects(), "--help g1 #1\n-dash g1 #1\n");
  EXPECT_EQ(git({"tag", "-l"}), "--help-gen-1\n-dash-gen-1\n");
}

// The lock files a git run killed part-way leaves: the next amendment removes
// them and is committed, and a new generation is still tagged.
TEST_F(Context, LockFilesLeftByAKilledGitRunDoNotStopTheHistory) {
  write("alpha.md", kBaseline);
  ASSERT_TRUE(ctx::amend_signoff_result("alpha", "first").has_value());
  const std::pair<const char*, int> cases[] = {
      {"index.lock", 1}, {"HEAD.lock", 1}, {"refs/heads/main.lock", 1}, {"refs/tags/alpha-gen-2.lock", 2}};
  for (const auto& [lock, generation] : cases) {
    selfcheck::write_file(ctx::psyche_status_path("alpha"),
                          fmt::format(R"({{"generation":{},"session_name":"s","last_started":"t"}})",
                                      generation));
    selfcheck::write_file(dir_ / ".git" / lock, "");
    const std::string before = git({"rev-parse", "HEAD"});
    ASSERT_TRUE(ctx::amend_signoff_result("alpha", lock).has_value());
    EXPECT_NE(git({"rev-parse", "HEAD"}), before) << lock;
    EXPECT_FALSE(fs::exists(dir_ / ".git" / lock)) << lock;
  }
  EXPECT_EQ(subjects(), "alpha g2 #1\nalpha g1 #4\nalpha g1 #3\nalpha g1 #2\nalpha g1 #1\n");
  EXPECT_EQ(git({"rev-parse", "alpha-gen-2"}), git({"rev-parse", "HEAD"}));
}

// A git commit that outlives its SIGKILLed caller keeps the system's lock on
// the directory (an exclusive flock of the directory itself) until it ends:
// no later run takes its locks for stale meanwhile.
TEST_F(Context, AGitRunOutlivingItsKilledCallerKeepsTheLock) {
  const auto real_git = platform::child::find_on_path("git", platform::env::snapshot());
  ASSERT_TRUE(real_git.has_value());
  const fs::path bin = scratch_.path() / "bin";
  const fs::path hold = scratch_.path() / "hold";
  const fs::path held = scratch_.path() / "held";
  const fs::path release = scratch_.path() / "release";
  const fs::path done = scratch_.path() / "done";
  // The first commit waits, once it has begun, until it is released.
  fs::create_directories(bin);
  selfcheck::write_file(
      bin / "git",
      fmt::format("#!/bin/sh\n"
                  "case \" $* \" in *\" commit \"*) if [ -e '{0}' ]; then rm -f '{0}'; : > '{1}'\n"
                  "  while [ ! -e '{2}' ]; do sleep 0.01; done\n"
                  "  '{4}' \"$@\"; status=$?; : > '{3}'; exit $status; fi;; esac\n"
                  "exec '{4}' \"$@\"\n",
                  hold.native(), held.native(), release.native(), done.native(), real_git->native()));
  fs::permissions(bin / "git", fs::perms::owner_all);
  platform::env::set("PATH", bin.native() + ":" + platform::env::get("PATH").value_or("/usr/bin:/bin"));
  write("alpha.md", kBaseline);
  selfcheck::write_file(hold, "");

  test_child::Child caller([] {
    (void)ctx::amend_signoff_result("alpha", "first");
    return std::string("returned");
  });
  for (int i = 0; i < 60000 && !fs::exists(held) && caller.running(); ++i) ::usleep(1000);
  ASSERT_TRUE(fs::exists(held)) << caller.result();
  caller.kill(SIGKILL);
  // Its text comes once the orphaned run lets go of the inherited pipe.
  for (int i = 0; i < 60000 && caller.running(); ++i) ::usleep(1000);
  ASSERT_FALSE(caller.running());

  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock went with the killed caller";
  selfcheck::write_file(release, "");
  for (int i = 0; i < 60000 && !fs::exists(done); ++i) ::usleep(1000);
  ASSERT_TRUE(fs::exists(done));
  EXPECT_EQ(::flock(fd, LOCK_EX), 0);
  ::close(fd);
  EXPECT_EQ(caller.result(), "<child died: 9>");

  ASSERT_TRUE(ctx::amend_signoff_result("alpha", "second").has_value());
  EXPECT_EQ(subjects(), "alpha g1 #2\nalpha g1 #1\n");
  EXPECT_EQ(git({"show", "HEAD:alpha.md"}), selfcheck::read_file(dir_ / "alpha.md"));
}

// With the state root inside another git work tree, a context directory whose
// .git is empty or cut short is made a repository again (its history kept);
// the outer repository never gets a commit.
TEST_F(Context, AnOuterRepositoryIsNeverCommittedInto) {
  const fs::path outer = scratch_.path() / "outer";
  const std::pair<const char*, const char*> cases[] = {
      {"empty", "alpha g1 #1\n"},
      {"no-head", "alpha g1 #2\nalpha g1 #1\n"},
  };
  for (const auto& [damage, expected] : cases) {
    SCOPED_TRACE(damage);
    fs::remove_all(outer);
    fs::create_directories(outer);
    git_at(outer, {"init", "-q"});
    platform::env::set("ZYK_HOME", (outer / "zyk").native());
    dir_ = ctx::context_dir();
    write("alpha.md", kBaseline);
    if (std::string_view(damage) == "empty") {
      fs::create_directories(dir_ / ".git");
    } else {
      ASSERT_TRUE(ctx::amend_signoff_result("alpha", "first").has_value());
      fs::remove(dir_ / ".git" / "HEAD");
    }
    auto result = ctx::amend_signoff_result("alpha", "again");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(git_at(outer, {"rev-list", "--all"}), "");
    EXPECT_EQ(subjects(), expected);
  }
}

// The user's global ignore rules are for their own work trees: every file of
// the agent is committed whatever they exclude, and nothing stays staged.
TEST_F(Context, FilesTheUsersIgnoreRulesExcludeAreCommittedAllTheSame) {
  const std::pair<const char*, const char*> cases[] = {{"alpha", "*.log\n"}, {"bravo", "*\n"}};
  int committed = 0;
  int missed = 0;
  for (const auto& [id, rules] : cases) {
    SCOPED_TRACE(rules);
    const fs::path ignore = scratch_.path() / "ignore";
    selfcheck::write_file(ignore, rules);
    write_git_config(fmt::format("[core]\n\texcludesFile = {}\n", ignore.native()));
    const std::string agent(id);
    write(agent + ".md", kBaseline);
    write(agent + "-memformat.xml", "<m/>");
    for (int round = 1; round <= 3; ++round) {
      write(agent + ".log", fmt::format("round {}\n", round));
      const std::string before = git({"rev-parse", "HEAD"});
      ASSERT_TRUE(ctx::amend_signoff_result(agent, fmt::format("note {}", round)).has_value());
      const bool made = git({"rev-parse", "HEAD"}) != before &&
                        git({"show", "HEAD:" + agent + ".md"}) == selfcheck::read_file(dir_ / (agent + ".md")) &&
                        git({"show", "HEAD:" + agent + ".log"}) == fmt::format("round {}\n", round);
      (made ? committed : missed) += 1;
      EXPECT_TRUE(made) << "round " << round;
    }
    EXPECT_EQ(git({"log", "--format=%s", "--", agent + ".md"}),
              fmt::format("{0} g1 #3\n{0} g1 #2\n{0} g1 #1\n", agent));
    EXPECT_EQ(git({"show", "HEAD:" + agent + "-memformat.xml"}), "<m/>");
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "");
  }
  RecordProperty("committed", committed);
  RecordProperty("missed", missed);
}

// Run from a git hook, the amendment meets the variables git sets there for
// the user's own repository: that repository is left as it was, and the
// amendment is committed in the context directory's.
TEST_F(Context, GitsRepositoryVariablesDoNotLeadIntoAnotherRepository) {
  const fs::path other = scratch_.path() / "other";
  fs::create_directories(other);
  git_at(other, {"init", "-q"});
  selfcheck::write_file(other / "own.txt", "own\n");
  git_at(other, {"add", "own.txt"});
  git_at(other, {"commit", "-q", "-m", "own"});
  const auto objects = [&] {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(other / ".git" / "objects")) {
      if (entry.is_regular_file()) found.insert(entry.path().native());
    }
    return found;
  };
  const auto objects_before = objects();
  const std::string index_before = selfcheck::read_file(other / ".git" / "index");
  const std::string refs_before = git_at(other, {"show-ref"});
  write("alpha.md", kBaseline);
  {
    selfcheck::EnvGuard hook_env{"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
                                 "GIT_PREFIX"};
    platform::env::set("GIT_DIR", (other / ".git").native());
    platform::env::set("GIT_WORK_TREE", other.native());
    platform::env::set("GIT_INDEX_FILE", (other / ".git" / "index").native());
    platform::env::set("GIT_OBJECT_DIRECTORY", (other / ".git" / "objects").native());
    platform::env::set("GIT_PREFIX", "");
    ASSERT_TRUE(ctx::amend_signoff_result("alpha", "from a hook").has_value());
  }
  const auto objects_after = objects();
  std::vector<std::string> added;
  std::ranges::set_difference(objects_after, objects_before, std::back_inserter(added));
  RecordProperty("objects added to the other repository", static_cast<int>(added.size()));
  const bool index_changed = selfcheck::read_file(other / ".git" / "index") != index_before;
  RecordProperty("other index changed", index_changed);
  EXPECT_EQ(added, std::vector<std::string>{});
  EXPECT_FALSE(index_changed);
  EXPECT_EQ(git_at(other, {"show-ref"}), refs_before);
  EXPECT_EQ(subjects(), "alpha g1 #1\n");
  EXPECT_EQ(git({"show", "HEAD:alpha.md"}), selfcheck::read_file(dir_ / "alpha.md"));
  EXPECT_EQ(git({"fsck", "--no-dangling"}), "");
}

// The user's settings given through the environment (a container's or a CI
// job's GIT_CONFIG_COUNT, the -c options of an enclosing git command) reach
// git: an identity given only there commits every amendment. The system's own
// settings still win over conflicting ones given so: none of the user's hooks
// nor their file-system monitor runs. A commit git refuses is reported.
TEST_F(Context, SettingsGivenThroughTheEnvironmentReachGitYetTheSystemsOwnWin) {
  constexpr std::string_view kSettingsEnv[] = {
      "GIT_CONFIG_COUNT",   "GIT_CONFIG_KEY_0",      "GIT_CONFIG_VALUE_0", "GIT_CONFIG_KEY_1",
      "GIT_CONFIG_VALUE_1", "GIT_CONFIG_KEY_2",      "GIT_CONFIG_VALUE_2", "GIT_CONFIG_KEY_3",
      "GIT_CONFIG_VALUE_3", "GIT_CONFIG_PARAMETERS", "GIT_AUTHOR_NAME",    "GIT_AUTHOR_EMAIL",
      "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"};
  std::deque<selfcheck::EnvGuard> settings_env;
  for (const auto name : kSettingsEnv)
    settings_env.emplace_back(std::initializer_list<std::string_view>{name});
  const auto clear = [&] {
    for (const auto name : kSettingsEnv) platform::env::unset(name);
  };
  clear();
  // No identity in any config file, and none guessed.
  write_git_config("[user]\n\tuseConfigOnly = true\n", false);
  // Each of the user's programs would stop the commit, and notes that it ran.
  const fs::path ran = scratch_.path() / "ran";
  const fs::path hooks = scratch_.path() / "hooks";
  const fs::path monitor = scratch_.path() / "monitor";
  fs::create_directories(hooks);
  for (const fs::path& program : {hooks / "pre-commit", hooks / "post-commit", monitor}) {
    selfcheck::write_file(program,
                          fmt::format("#!/bin/sh\necho \"$0\" >> '{}'\nexit 1\n", ran.native()));
    fs::permissions(program, fs::perms::owner_all);
  }
  const std::pair<std::string, std::string> settings[] = {{"user.name", "Env Name"},
                                                          {"user.email", "env@example.invalid"},
                                                          {"core.hooksPath", hooks.native()},
                                                          {"core.fsmonitor", monitor.native()}};
  int committed = 0;
  for (const std::string form : {"count", "parameters"}) {
    SCOPED_TRACE(form);
    if (form == "count") {
      platform::env::set("GIT_CONFIG_COUNT", std::to_string(std::size(settings)));
      for (std::size_t i = 0; i < std::size(settings); ++i) {
        platform::env::set(fmt::format("GIT_CONFIG_KEY_{}", i), settings[i].first);
        platform::env::set(fmt::format("GIT_CONFIG_VALUE_{}", i), settings[i].second);
      }
    } else {
      std::string parameters;
      for (const auto& [key, value] : settings) parameters += fmt::format(" '{}'='{}'", key, value);
      platform::env::set("GIT_CONFIG_PARAMETERS", parameters.substr(1));
    }
    const std::string id = form == "count" ? "alpha" : "bravo";
    write(id + ".md", kBaseline);
    for (int round = 1; round <= 3; ++round) {
      const std::string before = head();
      ASSERT_TRUE(ctx::amend_signoff_result(id, fmt::format("note {}", round)).has_value());
      committed += head() != before ? 1 : 0;
    }
    EXPECT_EQ(
        git({"log", "--format=%an <%ae> %cn <%ce> %s", "--", id + ".md"}),
        fmt::format("Env Name <env@example.invalid> Env Name <env@example.invalid> {0} g1 #3\n"
                    "Env Name <env@example.invalid> Env Name <env@example.invalid> {0} g1 #2\n"
                    "Env Name <env@example.invalid> Env Name <env@example.invalid> {0} g1 #1\n",
                    id));
    clear();
  }
  RecordProperty("committed", committed);
  EXPECT_EQ(committed, 6);
  EXPECT_FALSE(fs::exists(ran)) << selfcheck::read_file(ran);

  // Settings git cannot take: the amendment is stored, its commit reported.
  write("carol.md", kBaseline);
  platform::env::set("GIT_CONFIG_COUNT", "1");
  {
    platform::console::Capture capture;
    ASSERT_TRUE(ctx::amend_signoff_result("carol", "refused").has_value());
    EXPECT_EQ(capture.err_text(),
              "[context] carol.md amended, but git did not commit it: error: missing config key GIT_CONFIG_KEY_0\n");
  }
  clear();
  EXPECT_EQ(notes_in(selfcheck::read_file(dir_ / "carol.md")), std::vector<std::string>{"refused"});
  EXPECT_EQ(git({"log", "--format=%s", "--", "carol.md"}), "");
}

// A commit git refuses for a setting of the user's is reported with the line
// that gives git's reason (its first fatal or error line, not a warning
// before it), so that the user can tell what to mend; one past 200 bytes is
// cut between two code points. The amendment is stored all the
// same, uncommitted.
TEST_F(Context, ARefusedCommitIsReportedWithGitsReason) {
  selfcheck::EnvGuard identity_env{"GIT_CONFIG_COUNT",    "GIT_AUTHOR_NAME",    "GIT_AUTHOR_EMAIL",
                                   "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"};
  for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
                           "EMAIL"}) {
    platform::env::unset(name);
  }
  const fs::path no_gpg = scratch_.path() / "no-gpg";
  // Each component 150 bytes of two-byte code points: git's line runs past 200.
  fs::path long_gpg = scratch_.path();
  for (int i = 0; i < 2; ++i) {
    std::string component;
    for (int j = 0; j < 75; ++j) component += "\u00e9";
    long_gpg /= component;
  }
  const auto signing_with = [](const fs::path& program) {
    return fmt::format("[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = {}\n", program.native());
  };
  struct Case {
    std::string id;
    std::string config;    // added to the scratch global config
    bool identity;         // the config gives an identity
    bool broken_count;     // GIT_CONFIG_COUNT=1 and no key
    std::string reason;    // what the reason begins with
  };
  const Case cases[] = {
      {"signing", signing_with(no_gpg), true, false, fmt::format("fatal: cannot run {}: ", no_gpg.native())},
      {"no-identity", "[user]\n\tuseConfigOnly = true\n", false, false,
       "fatal: no email was given and auto-detection is disabled"},
      // git warns of the line endings first, and gives its reason last.
      {"autocrlf", "[user]\n\tuseConfigOnly = true\n[core]\n\tautocrlf = true\n", false, false,
       "fatal: no email was given and auto-detection is disabled"},
      {"count", "", true, true, "error: missing config key GIT_CONFIG_KEY_0"},
      {"long", signing_with(long_gpg), true, false, "fatal: cannot run " + scratch_.path().native() + "/\u00e9"},
  };
  constexpr std::string_view kLine = "amended, but git did not commit it: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    write_git_config(c.config, c.identity);
    write(c.id + ".md", kBaseline);
    std::string err;
    {
      if (c.broken_count) platform::env::set("GIT_CONFIG_COUNT", "1");
      platform::console::Capture capture;
      auto result = ctx::amend_signoff_result(c.id, "refused");
      platform::env::unset("GIT_CONFIG_COUNT");
      ASSERT_TRUE(result.has_value()) << result.error();
      err = capture.err_text();
    }
    const std::string head = fmt::format("[context] {}.md {}", c.id, kLine);
    if (!err.starts_with(head) || !err.ends_with('\n')) {
      ADD_FAILURE() << "no line with git's reason: " << err;
      continue;
    }
    const std::string reason = err.substr(head.size(), err.size() - head.size() - 1);
    EXPECT_TRUE(reason.starts_with(c.reason)) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_EQ(reason, common::text::trim(reason));
    EXPECT_LE(reason.size(), 200u);
    EXPECT_TRUE(common::text::is_valid_utf8(reason)) << reason;
    if (c.id == "long") {
      // Cut in the run of two-byte code points, at 200 bytes or the one before.
      EXPECT_GE(reason.size(), 199u) << reason;
    }
    EXPECT_EQ(notes_in(selfcheck::read_file(dir_ / (c.id + ".md"))), std::vector<std::string>{"refused"});
    EXPECT_EQ(git({"log", "--format=%s", "--", c.id + ".md"}), "");
  }
}

// Nothing git starts for the commit outlives the call holding the directory
// lock: neither an automatic gc, nor a daemon that a hook leaves behind, nor
// the server a file-system monitor's client starts. The next commit is made
// at once.
TEST_F(Context, NothingGitStartsKeepsTheLockOnceTheCallReturns) {
  const fs::path hooks = scratch_.path() / "hooks";
  const fs::path monitor = scratch_.path() / "monitor";
  const fs::path helper_pids = scratch_.path() / "helpers.pid";
  // Leaves a helper running that holds every descriptor it was given.
  const std::string leaves_helper =
      fmt::format("#!/bin/sh\nsleep 120 </dev/null >/dev/null 2>&1 &\necho $! >> '{}'\nexit 1\n",
                  helper_pids.native());
  fs::create_directories(hooks);
  for (const fs::path& program : {hooks / "post-commit", monitor}) {
    selfcheck::write_file(program, leaves_helper);
    fs::permissions(program, fs::perms::owner_all);
  }
  write("alpha.md", kBaseline);
  // A repository past gc's loose-object limit at gc.auto = 1: more than one
  // object in the sample directory objects/17 (these blobs' names begin so).
  const fs::path seeds = scratch_.path() / "seeds";
  fs::create_directories(seeds);
  std::vector<std::string> seed_args{"--git-dir=.git", "hash-object", "-w", "--"};
  for (int i : {40, 78, 624}) {
    const fs::path seed = seeds / std::to_string(i);
    selfcheck::write_file(seed, fmt::format("seed {}\n", i));
    seed_args.push_back(seed.native());
  }
  git_at(dir_, {"init", "-q"});
  git_at(dir_, seed_args);
  std::size_t sample = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / ".git" / "objects" / "17")) ++sample;
  ASSERT_GE(sample, 2u);

  const std::pair<const char*, std::string> cases[] = {
      {"automatic gc", "[gc]\n\tauto = 1\n"},
      {"hook daemon", fmt::format("[core]\n\thooksPath = {}\n", hooks.native())},
      {"file-system monitor", fmt::format("[core]\n\tfsmonitor = {}\n", monitor.native())},
  };
  int held_after_return = 0;
  int committed = 0;
  for (const auto& [name, config] : cases) {
    SCOPED_TRACE(name);
    write_git_config(config);
    for (int call = 1; call <= 2; ++call) {
      const std::string before = head();
      ASSERT_TRUE(ctx::amend_signoff_result("alpha", fmt::format("{} {}", name, call)).has_value());
      committed += head() != before ? 1 : 0;
      const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
      held_after_return += free ? 0 : 1;
      EXPECT_TRUE(free) << "a child of git still holds the lock after call " << call;
    }
    if (fs::exists(helper_pids)) {
      std::istringstream pids(selfcheck::read_file(helper_pids));
      for (int pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
      fs::remove(helper_pids);
    }
    // Whatever still runs lets go before the next case.
    ASSERT_TRUE(platform::file_lock::lock_directory(dir_, std::chrono::steady_clock::now() +
                                                              std::chrono::seconds(60))
                    .has_value());
  }
  RecordProperty("held after return", held_after_return);
  RecordProperty("committed", committed);
  EXPECT_EQ(committed, 6);
  EXPECT_EQ(subjects().substr(0, 12), fmt::format("alpha g1 #{}\n", committed));
}

// Whether the program ran and exited with success.
bool run_tool(std::string program, std::vector<std::string> args) {
  auto command = platform::child::Command::create(std::move(program));
  command.args = std::move(args);
  auto finished = platform::child::run(command);
  return finished && finished->success();
}

// Ends the gpg agent of the GNUPGHOME in force.
struct AgentStop {
  ~AgentStop() { run_tool("gpgconf", {"--kill", "gpg-agent"}); }
};

// A user who signs their commits gets signed context commits, numbered right
// even when their log shows signatures; the agent gpg starts for the first
// signature keeps no hold on the directory lock.
TEST_F(Context, CommitsAreSignedWithTheUsersKey) {
  const auto environment = platform::env::snapshot();
  ASSERT_TRUE(platform::child::find_on_path("gpg", environment) &&
              platform::child::find_on_path("gpgconf", environment))
      << "gpg is not installed (scripts/install-deps installs it)";
  selfcheck::EnvGuard gnupg_env{"GNUPGHOME"};
  const fs::path gnupg = scratch_.path() / "gnupg";
  fs::create_directories(gnupg);
  fs::permissions(gnupg, fs::perms::owner_all);
  platform::env::set("GNUPGHOME", gnupg.native());
  const AgentStop agent_stop;
  ASSERT_TRUE(run_tool("gpg", {"--batch", "--passphrase", "", "--quick-gen-key",
                               "Vrel Test <vrel@example.invalid>", "ed25519", "sign", "never"}));
  // The commit starts the agent anew.
  ASSERT_TRUE(run_tool("gpgconf", {"--kill", "gpg-agent"}));
  write_git_config(
      "[commit]\n\tgpgsign = true\n"
      "[user]\n\tsigningKey = vrel@example.invalid\n"
      "[log]\n\tshowSignature = true\n");
  write("alpha.md", kBaseline);
  for (const char* note : {"first", "second"}) {
    ASSERT_TRUE(ctx::amend_signoff_result("alpha", note).has_value());
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0)
        << "the lock is held after the " << note << " amendment";
    ::close(fd);
  }
  EXPECT_TRUE(run_tool("gpg-connect-agent", {"--no-autostart", "/bye"})) << "no agent was started";
  EXPECT_EQ(git({"log", "--no-show-signature", "--format=%G? %s"}),
            "G alpha g1 #2\nG alpha g1 #1\n");
}

// With the lock held elsewhere past the wait's bound, the amendment is stored
// all the same and only its commit is skipped, with the line of a commit git
// did not make; the next amendment commits both.
TEST_F(Context, AnAmendmentThatCannotGetTheLockIsStoredWithoutItsCommit) {
  write("alpha.md", kBaseline);
  ASSERT_TRUE(ctx::amend_signoff_result("alpha", "first").has_value());
  auto held = platform::file_lock::lock_directory(dir_);
  ASSERT_TRUE(held.has_value());
  test_child::Child amender([] {
    platform::console::Capture capture;
    auto result = ctx::amend_signoff_result("alpha", "second");
    return (result ? std::string("amended|") : "failed: " + result.error() + "|") + capture.err_text();
  });
  // Well past the bound.
  const auto outcome = amender.result_by(std::chrono::steady_clock::now() + std::chrono::seconds(90));
  held = platform::Fd();
  ASSERT_TRUE(outcome.has_value()) << "the wait for the lock has no bound";
  EXPECT_EQ(*outcome, "amended|[context] alpha.md amended, but git did not commit it\n");
  EXPECT_EQ(notes_in(selfcheck::read_file(dir_ / "alpha.md")), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(subjects(), "alpha g1 #1\n");

  ASSERT_TRUE(ctx::amend_signoff_result("alpha", "third").has_value());
  EXPECT_EQ(subjects(), "alpha g1 #2\nalpha g1 #1\n");
  EXPECT_EQ(git({"show", "HEAD:alpha.md"}), selfcheck::read_file(dir_ / "alpha.md"));
}

}  // namespace

}  // namespace context_test
