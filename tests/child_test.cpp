#include "platform/child.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "child_process.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"

namespace child_test {

namespace {

namespace fs = std::filesystem;
using platform::child::Command;
using platform::child::Output;
using platform::child::run;

Command captured(std::string program, std::vector<std::string> args) {
  auto command = Command::create(std::move(program));
  command.args = std::move(args);
  command.stdout_mode = Output::Capture;
  return command;
}

TEST(Child, PassesArgumentsAsTheyAreAndCapturesOutput) {
  // No shell: blanks, quotes and a leading dash reach the program unchanged.
  auto finished = run(captured("printf", {"%s|", "a b", "'x'", "-n", "$HOME"}));
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  EXPECT_TRUE(finished->success());
  EXPECT_EQ(finished->stdout_bytes, "a b|'x'|-n|$HOME|");
}

TEST(Child, ReportsExitStatusAndDiscardsOutput) {
  auto failing = run(Command::create("false"));
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->exit_code, 1);
  EXPECT_FALSE(failing->success());

  auto discarded = Command::create("echo");
  discarded.args = {"hidden"};
  auto finished = run(discarded);
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->success());
  EXPECT_EQ(finished->stdout_bytes, "");
}

// Both outputs are read as they come: a child that fills one pipe before it
// writes the other (either way round) still runs to its end. Standard output
// comes whole, standard error up to its most, the rest of it dropped.
TEST(Child, CapturesBothOutputsWithoutEitherPipeFilling) {
  // Well past a pipe's capacity (64 KiB) and the most of standard error kept.
  const std::string lines = "seq 1 60000";
  auto reference = run(captured("sh", {"-c", lines}));
  ASSERT_TRUE(reference.has_value()) << reference.error().message;
  const std::string& written = reference->stdout_bytes;
  ASSERT_GT(written.size(), 4 * platform::child::kStderrMaxBytes);

  for (const std::string& script : {lines + " >&2; " + lines, lines + "; " + lines + " >&2"}) {
    SCOPED_TRACE(script);
    // In a child of its own, so that a run stuck on a full pipe fails the
    // test at its deadline.
    test_child::Child runner([&] {
      auto command = captured("sh", {"-c", script});
      command.stderr_mode = Output::Capture;
      auto finished = run(command);
      if (!finished) return "<not started: " + finished.error().message + ">";
      return fmt::format("{}|{}|{}", finished->success(), finished->stdout_bytes == written,
                         finished->stderr_bytes == written.substr(0, platform::child::kStderrMaxBytes));
    });
    const auto outcome = runner.result_by(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(outcome.has_value()) << "the run never ended: a pipe filled";
    EXPECT_EQ(*outcome, "true|true|true");
  }

  // Not asked for, standard error is discarded.
  auto discarded = run(captured("sh", {"-c", "echo out; echo err >&2"}));
  ASSERT_TRUE(discarded.has_value());
  EXPECT_EQ(discarded->stdout_bytes, "out\n");
  EXPECT_EQ(discarded->stderr_bytes, "");
}

TEST(Child, WorkingDirectoryIsTheChildsAlone) {
  selfcheck::ScratchDir scratch;
  const auto before = platform::env::current_dir();
  auto command = captured("pwd", {});
  command.working_dir = scratch.path();
  auto finished = run(command);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->stdout_bytes, scratch.path().native() + "\n");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(platform::env::current_dir().value(), *before);

  command.working_dir = scratch.path() / "missing";
  EXPECT_FALSE(run(command).has_value());
}

// A close-on-exec descriptor reaches the child only when it is named.
TEST(Child, NamedDescriptorsAreInheritedAndNoOthers) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto command = Command::create("sh");
  command.args = {"-c", fmt::format("test -e /proc/$$/fd/{}", fd)};
  auto closed = run(command);
  command.inherited_fds = {fd};
  auto inherited = run(command);
  ::close(fd);
  ASSERT_TRUE(closed.has_value() && inherited.has_value());
  EXPECT_EQ(closed->exit_code, 1);
  EXPECT_EQ(inherited->exit_code, 0);
}

TEST(Child, ExtraVariablesReplaceTheSnapshotsOnes) {
  selfcheck::EnvGuard guard{"VREL_CHILD_PROBE"};
  platform::env::set("VREL_CHILD_PROBE", "parent");
  auto command = captured("env", {});
  command.extra_env = {{"VREL_CHILD_PROBE", "child"}};
  auto finished = run(command);
  ASSERT_TRUE(finished.has_value());
  EXPECT_NE(finished->stdout_bytes.find("\nVREL_CHILD_PROBE=child\n"), std::string::npos);
  EXPECT_EQ(finished->stdout_bytes.find("VREL_CHILD_PROBE=parent"), std::string::npos);
}

TEST(Child, RemovedVariablesAreNotPassedOn) {
  selfcheck::EnvGuard guard{"VREL_CHILD_GONE", "VREL_CHILD_GONE_TOO", "VREL_CHILD_KEPT"};
  platform::env::set("VREL_CHILD_GONE", "x");
  platform::env::set("VREL_CHILD_GONE_TOO", "");
  platform::env::set("VREL_CHILD_KEPT", "y");
  auto command = captured("env", {});
  command.removed_env = {"VREL_CHILD_GONE", "VREL_CHILD_GONE_TOO", "VREL_CHILD"};
  auto finished = run(command);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->stdout_bytes.find("VREL_CHILD_GONE"), std::string::npos);
  EXPECT_NE(finished->stdout_bytes.find("\nVREL_CHILD_KEPT=y\n"), std::string::npos);
}

TEST(Child, ProgramIsLookedUpOnThePathOfTheChildsEnvironment) {
  selfcheck::ScratchDir empty;
  auto command = Command::create("git");
  command.args = {"--version"};
  command.extra_env = {{"PATH", empty.path().native()}};
  auto hidden = run(command);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().kind, platform::ErrorKind::NotFound);

  // Empty PATH entries do not stand for the current directory.
  EXPECT_FALSE(platform::child::find_on_path("ls", {"PATH=:"}).has_value());
  EXPECT_FALSE(platform::child::find_on_path("ls", {}).has_value());
  EXPECT_EQ(platform::child::find_on_path("./x", {}), fs::path("./x"));
}

// A program named by a relative path is the one beside the parent, even
// when the child starts in another directory that holds one of that name;
// a relative PATH entry finds nothing.
TEST(Child, RelativeProgramIsTakenFromTheParentsDirectory) {
  selfcheck::CwdGuard cwd;
  selfcheck::ScratchDir scratch;
  for (const char* side : {"parent", "child"}) {
    const fs::path tool = scratch.path() / side / "bin" / "tool";
    fs::create_directories(tool.parent_path());
    selfcheck::write_file(tool, fmt::format("#!/bin/sh\necho {}\n", side));
    fs::permissions(tool, fs::perms::owner_all);
  }
  ASSERT_TRUE(platform::env::set_current_dir(scratch.path() / "parent").has_value());
  auto command = captured("./bin/tool", {});
  command.working_dir = scratch.path() / "child";
  auto finished = run(command);
  ASSERT_TRUE(finished.has_value()) << finished.error().message;
  EXPECT_EQ(finished->stdout_bytes, "parent\n");

  // Nor is a bare name picked up through a relative PATH entry.
  EXPECT_FALSE(platform::child::find_on_path("tool", {"PATH=bin:./bin"}).has_value());
  EXPECT_EQ(platform::child::find_on_path("tool", {"PATH=" + (scratch.path() / "parent" / "bin").native()}),
            scratch.path() / "parent" / "bin" / "tool");
}

}  // namespace

}  // namespace child_test
