#include "live/context.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <system_error>

#include "common/spool.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"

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

  // The scratch global config: an identity and `extra`.
  void write_git_config(std::string_view extra) {
    const fs::path config = scratch_.path() / "gitconfig";
    selfcheck::write_file(config,
                          "[user]\n\tname = Vrel Test\n\temail = vrel@example.invalid\n"
                          "[init]\n\tdefaultBranch = main\n[commit]\n\tgpgsign = false\n" +
                              std::string(extra));
    platform::env::set("GIT_CONFIG_GLOBAL", config.native());
  }

  void write(std::string_view name, std::string_view text) { selfcheck::write_file(dir_ / name, text); }

  std::string git(std::vector<std::string> args) {
    auto command = ctx::git_command();
    command.args = std::move(args);
    command.working_dir = dir_;
    command.stdout_mode = platform::child::Output::Capture;
    auto finished = platform::child::run(command);
    return finished ? finished->stdout_bytes : "<not started>";
  }
  std::string subjects() { return git({"log", "--format=%s"}); }
};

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
  // Reads, but every write fails.
  fs::create_symlink("/proc/version", dir_ / "readonly.md");
  // The failures carry the operating system's text alone, no path.
  const std::pair<std::string, std::string> cases[] = {
      {"../x", "invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}"},
      {"ghost", "NO-CONTEXT:ghost (nothing to amend \u2014 no stored context)"},
      {"dir", "failed to read context file: " + std::generic_category().message(EISDIR)},
      {"readonly", "failed to write amended context: " + std::generic_category().message(EIO)},
  };
  for (const auto& [id, expected] : cases) {
    auto result = ctx::amend_signoff_result(id, "note");
    ASSERT_FALSE(result.has_value()) << id;
    EXPECT_EQ(result.error(), expected);
    EXPECT_FALSE(fs::exists(v::last_commune_epoch_path(id)));
  }
  EXPECT_FALSE(fs::exists(dir_ / ".git"));

  // A blank note is refused before the psyche directory is looked at.
  platform::env::set("ZYK_HOME", (scratch_.path() / "fresh").native());
  EXPECT_EQ(ctx::amend_signoff_result("carol", " \n\t").error(), "empty amendment body");
  EXPECT_FALSE(fs::exists(scratch_.path() / "fresh" / "psyches"));
}

}  // namespace

}  // namespace context_test
