/*
 * Tests `fork_files_only`, which copies one id's context `.md` and, when present, its
 * `-memformat.xml` to a new id in the psyche directory. The fixture points `ZYK_HOME` at a scratch
 * directory, and `EnvGuard` restores the variable afterwards. Each test seeds files there, runs a
 * fork and checks the exact error text or the resulting files. A failed context copy is an error.
 * A failed memformat copy is only a line on stderr.
 */
#include "live/fork.hpp"

#include <gtest/gtest.h>

#include "common/vrelery.hpp"
#include "live/context.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"

namespace fork_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
using live::fork::fork_files_only;

class Fork : public ::testing::Test {
 protected:
  // Declared before `scratch_`, so it is destroyed after it; the variable is restored only once
  // the scratch directory is gone.
  selfcheck::EnvGuard guard_{"ZYK_HOME"};
  selfcheck::ScratchDir scratch_;
  fs::path dir_;
  void SetUp() override {
    platform::env::set("ZYK_HOME", scratch_.path().native());
    // Read only after `ZYK_HOME` is set, so the psyche directory resolves inside the scratch home.
    dir_ = v::psyche_dir();
  }
  // Makes `id` count as taken: a perch directory holding an `info.json`.
  void taken(std::string_view id) {
    fs::create_directories(v::perch_dir(id));
    selfcheck::write_file(v::info_json_path(id), "{}");
  }
};

TEST_F(Fork, RefusalsInTheirOrder) {
  selfcheck::write_file(dir_ / "only-memformat-memformat.xml", "<m/>");
  selfcheck::write_file(dir_ / "has.md", "ctx");
  taken("busy");
  // A perch directory alone is not a collision, so the last case gets past the collision check and
  // reaches NO_CONTEXT.
  fs::create_directories(v::perch_dir("dir-only"));  // a perch directory without info.json
  // Each case passes every earlier check and fails exactly one. `../a` against `../b` reports only
  // the source. `ghost` against `busy` reports COLLISION even though `ghost` has no context, so
  // collision is checked before the context file. `has` against `has` is the first case where the
  // ids differ in nothing else.
  const std::pair<std::pair<const char*, const char*>, std::string> cases[] = {
      {{"../a", "../b"}, "INVALID_SRC:../a (invalid agent_id '../a': must match [A-Za-z0-9_-]{1,64})"},
      {{"has", ""}, "INVALID_NEW_ID: (invalid agent_id '': must match [A-Za-z0-9_-]{1,64})"},
      {{"ghost", "busy"}, "COLLISION:busy already has a perch (use a different new_id)"},
      {{"has", "has"}, "INVALID_FORK:has src and new_id must differ"},
      {{"only-memformat", "dir-only"},
       "NO_CONTEXT:only-memformat (no only-memformat.md in psyches/tracked/ \u2014 nothing to fork)"},
  };
  for (const auto& [ids, expected] : cases) {
    // Each refusal must come back as an error value with exactly the expected text; a success
    // stops the loop.
    auto result = fork_files_only(ids.first, ids.second);
    ASSERT_FALSE(result.has_value()) << ids.first;
    EXPECT_EQ(result.error(), expected);
  }
  // The refused fork of `only-memformat`, whose memformat file exists, must leave nothing behind
  // for `dir-only`.
  EXPECT_FALSE(fs::exists(dir_ / "dir-only-memformat.xml"));
}

TEST_F(Fork, CopyReplacesAnExistingContextByteForByte) {
  // The length argument keeps the embedded NUL; with it the bytes hold 0xff and CRLF, which a
  // text-mode or string-based copy would alter.
  const std::string bytes("a\0\xff\r\n", 5);
  selfcheck::write_file(dir_ / "src.md", bytes);
  // The old target is longer than the source, so leftover bytes show up if the copy does not
  // truncate.
  selfcheck::write_file(dir_ / "dst.md", "old and longer");
  ASSERT_TRUE(fork_files_only("src", "dst").has_value());
  EXPECT_EQ(selfcheck::read_file(dir_ / "dst.md"), bytes);
  // The source has no memformat, so none may appear for the target.
  EXPECT_FALSE(fs::exists(dir_ / "dst-memformat.xml"));
}

// The target's files become the source's: a memformat the source lacks goes.
TEST_F(Fork, OntoAnIdWithAMemformatTheSourceLacks) {
  selfcheck::write_file(dir_ / "src.md", "source context\n");
  selfcheck::write_file(dir_ / "dst.md", "old context\n");
  selfcheck::write_file(dir_ / "dst-memformat.xml", "<old/>");
  // Captures stderr so the test can check that removing the target's memformat printed nothing.
  platform::console::Capture capture;
  ASSERT_TRUE(fork_files_only("src", "dst").has_value());
  EXPECT_FALSE(fs::exists(dir_ / "dst-memformat.xml"));
  // Compared through the context loader rather than as raw files, so both ids must read the same.
  EXPECT_EQ(live::context::load_psyche_context("dst"), live::context::load_psyche_context("src"));
  EXPECT_EQ(capture.err_text(), "");
}

TEST_F(Fork, FailedCopiesAreReported) {
  selfcheck::write_file(dir_ / "src.md", "ctx");
  selfcheck::write_file(dir_ / "src-memformat.xml", "<m/>");
  // A directory at the target's context path makes the context copy fail.
  fs::create_directories(dir_ / "blocked.md");
  auto result = fork_files_only("src", "blocked");
  ASSERT_FALSE(result.has_value());
  // The message names the source and target paths followed by a parenthesised reason; the reason
  // comes from the OS, so only the prefix is checked.
  EXPECT_TRUE(result.error().starts_with("COPY_FAILED:" + (dir_ / "src.md").native() + " -> " +
                                         (dir_ / "blocked.md").native() + " ("))
      << result.error();

  // A failed memformat copy is only reported.
  fs::create_directories(dir_ / "half-memformat.xml");
  // A directory at `half-memformat.xml` makes only the memformat copy fail; the fork must still
  // succeed with the context copied.
  platform::console::Capture capture;
  EXPECT_TRUE(fork_files_only("src", "half").has_value());
  EXPECT_EQ(selfcheck::read_file(dir_ / "half.md"), "ctx");
  EXPECT_TRUE(capture.err_text().starts_with("[fork] memformat copy failed (non-fatal): "))
      << capture.err_text();
  // The warning is a whole line ending with a newline.
  EXPECT_TRUE(capture.err_text().ends_with("\n"));
}

}  // namespace

}  // namespace fork_test
