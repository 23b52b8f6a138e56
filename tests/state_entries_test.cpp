// Entries of the state tree that are not what the system writes there: a
// FIFO, a link out of the tree, a link to a device, an oversized record, in
// the place of a marker, a record or an inbox. Each call runs in a forked
// child under one shared deadline, so a call that would hang is counted (and
// killed) instead of holding the suite, and one that ends its process is
// counted as aborted.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/deliver.hpp"
#include "common/listener.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"
#include "vrel/cleanup.hpp"
#include "vrel/hook_idle.hpp"

namespace state_entries_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
using common::types::InfoJson;
using common::types::PerchState;
using Clock = std::chrono::steady_clock;

enum class Outcome { Returned, Hung, Aborted };

std::string outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::Returned: return "returned";
    case Outcome::Hung: return "hung";
    case Outcome::Aborted: return "aborted";
  }
  return "?";
}

// How one call in a child ended: nothing when it hung, its text when it
// returned; a thrown exception (which would have ended the tool) or a death
// by signal is "aborted".
Outcome outcome_of(const std::optional<std::string>& text) {
  if (!text) return Outcome::Hung;
  const bool died = text->starts_with("<exception") || text->find("<child died") != std::string::npos;
  return died ? Outcome::Aborted : Outcome::Returned;
}

// `body` with the heap bounded: a reader without a bound of its own ends in
// bad_alloc here, not in the machine's swap. (Sanitizers map their shadow
// memory against the same limit, so there it is left alone.)
std::function<std::string()> heap_bounded(std::function<std::string()> body) {
  return [body = std::move(body)] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit heap{1UL << 30, 1UL << 30};
    ::setrlimit(RLIMIT_DATA, &heap);
#endif
    return body();
  };
}

std::string record(std::string_view id, std::string_view session, PerchState state) {
  InfoJson info;
  info.vrel_id = id;
  info.started = "2026-01-01T00:00:00+00:00";
  info.mode = "test";
  info.pid = platform::process::current_pid();
  info.session_id = session;
  info.state = state;
  return info.to_json();
}

std::string yes_no(bool value) { return value ? "true" : "false"; }

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

class StateEntries : public ::testing::Test {
 protected:
  selfcheck::EnvGuard guard_{"ZYK_HOME", "VREL_ECHO_COMMUNE"};
  selfcheck::ScratchDir scratch_;
  fs::path outside_;  // beside the state root: nothing in it may change

  void SetUp() override {
    platform::env::set("ZYK_HOME", (scratch_.path() / "root").native());
    platform::env::unset("VREL_ECHO_COMMUNE");
    outside_ = scratch_.path() / "outside";
    fs::create_directories(outside_ / "inbox");
    selfcheck::write_file(outside_ / "kept.txt", "keep");
    selfcheck::write_file(outside_ / "inbox" / "a.msg", "theirs");
  }

  static fs::path perch(std::string_view id) {
    fs::create_directories(v::perch_dir(id));
    return v::perch_dir(id);
  }
  static void fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }
  static void link(const fs::path& target, const fs::path& path) { fs::create_symlink(target, path); }
};

TEST_F(StateEntries, NoCallHangsAbortsOrWritesOutsideTheTree) {
  const fs::path vrelery = v::vrelery_dir();
  // A FIFO in the place of .has-messages, behind a stored row.
  fifo(perch("fifo-marker") / ".has-messages");
  fifo(perch("fifo-deliver") / ".has-messages");
  // Markers that link out of the tree.
  link(outside_ / "kept.txt", perch("link-marker") / ".has-messages");
  selfcheck::write_file(perch("idle") / "info.json", record("idle", "sess", PerchState::Live));
  selfcheck::write_file(perch("idle-psyche") / "ready", "");
  link(outside_ / "kept.txt", v::perch_dir("idle-psyche") / ".more-done");
  // Records that are not plain files, or too large to be one.
  fifo(perch("fifo-info") / "info.json");
  selfcheck::write_file(v::ready_file("fifo-info"), "");
  link("/dev/zero", perch("zero-info") / "info.json");
  selfcheck::write_file(v::ready_file("zero-info"), "");
  selfcheck::write_file(perch("huge-info") / "info.json",
                        record("huge-info", "sid", PerchState::Live) + std::string(1 << 20, ' '));
  selfcheck::write_file(v::ready_file("huge-info"), "");
  // An inbox that links out of the tree.
  link(outside_ / "inbox", perch("link-inbox") / "inbox");
  selfcheck::write_file(v::ready_file("link-inbox"), "");
  // A plain perch beside them, and one the cleanup is to remove.
  selfcheck::write_file(perch("good") / "info.json", record("good", "sid", PerchState::Live));
  selfcheck::write_file(perch("odd-work") / "info.json", record("odd-work", "S-odd", PerchState::Working));
  const std::string odd = "S-odd";

  struct Case {
    const char* call;
    std::function<std::string()> body;
    std::string expected;
  };
  const Case cases[] = {
      {"spool_message, .has-messages a FIFO",
       [&] { return yes_no(common::spool::spool_message("fifo-marker", "a", "hi", vrelery).has_value()); }, "true"},
      {"deliver, .has-messages a FIFO",
       [&] {
         common::deliver::deliver("fifo-deliver", "a", "hi");
         return std::string("done");
       },
       "done"},
      {"spool_message, .has-messages a link out",
       [&] { return yes_no(common::spool::spool_message("link-marker", "a", "hi", vrelery).has_value()); }, "true"},
      {"write_more_done_sentinel, .more-done a link out",
       [&] {
         vrel::hook_idle::write_more_done_sentinel("idle");
         return std::string("done");
       },
       "done"},
      {"is_perch_online, info.json a FIFO", [&] { return yes_no(v::is_perch_online("fifo-info")); }, "false"},
      // A record that cannot be read leaves the ready marker to decide.
      {"is_perch_online_or_parent, info.json a FIFO",
       [&] { return yes_no(v::is_perch_online_or_parent("fifo-info")); }, "true"},
      {"mark_info_pid_busy, info.json a FIFO",
       [&] {
         common::listener::mark_info_pid_busy(v::info_json_path("fifo-info"));
         return std::string("done");
       },
       "done"},
      {"is_perch_online, info.json a link to /dev/zero",
       [&] { return yes_no(v::is_perch_online("zero-info")); }, "false"},
      {"is_perch_online, info.json past the bound",
       [&] { return yes_no(v::is_perch_online("huge-info")); }, "false"},
      {"enumerate_perches",
       [&] {
         // The cleanup may remove odd-work meanwhile: the names that stay are compared.
         std::vector<std::string> names;
         for (const auto& [name, info] : v::enumerate_perches()) {
           if (name != "odd-work") names.push_back(name);
         }
         std::sort(names.begin(), names.end());
         std::string listed;
         for (const auto& name : names) listed += name + " ";
         return listed;
       },
       "good idle "},
      {"cleanup_session",
       [&] {
         platform::console::Capture capture;
         vrel::cleanup::cleanup_session(odd, [](std::uint32_t) {});
         return capture.err_text();
       },
       "\x1b[36m\u2716 CLEANED:odd-work (session cleanup)\x1b[0m\n"},
      {"soft_stop_perch, inbox a link out",
       [&] {
         v::soft_stop_perch(v::perch_dir("link-inbox"));
         return std::string("done");
       },
       "done"},
  };
  std::vector<std::unique_ptr<test_child::Child>> calls;
  for (const Case& c : cases) calls.push_back(std::make_unique<test_child::Child>(heap_bounded(c.body)));
  // Every call is quick; the bound is for the loaded, instrumented machine.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  int hung = 0, aborted = 0, wrong = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto text = calls[i]->result_by(deadline);
    const Outcome outcome = outcome_of(text);
    hung += outcome == Outcome::Hung;
    aborted += outcome == Outcome::Aborted;
    wrong += outcome == Outcome::Returned && *text != cases[i].expected;
    EXPECT_EQ(outcome_text(outcome), "returned") << cases[i].call << ": " << text.value_or("");
    if (outcome == Outcome::Returned) {
      EXPECT_EQ(*text, cases[i].expected) << cases[i].call;
    }
  }
  EXPECT_EQ(hung + aborted + wrong, 0) << hung << " hung, " << aborted << " aborted, " << wrong
                                       << " returned a wrong answer, of " << std::size(cases);

  // Nothing outside the tree was written or removed.
  EXPECT_EQ(selfcheck::read_file(outside_ / "kept.txt"), "keep");
  EXPECT_TRUE(fs::exists(outside_ / "inbox" / "a.msg"));
  EXPECT_TRUE(fs::is_symlink(v::perch_dir("link-inbox") / "inbox"));
  EXPECT_FALSE(fs::exists(v::ready_file("link-inbox")));
  // The markers were replaced by empty plain files, and the rows behind them stored.
  for (const char* id : {"fifo-marker", "fifo-deliver", "link-marker"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_plain_file(v::perch_dir(id) / ".has-messages"));
    EXPECT_EQ(common::spool::pending_count(id, vrelery).value_or(-1), 1);
  }
  EXPECT_TRUE(is_plain_file(v::perch_dir("idle-psyche") / ".more-done"));
  EXPECT_EQ(fs::file_size(v::perch_dir("idle-psyche") / ".more-done"), 0u);
  // The FIFO record is left as it was: not read, not written.
  EXPECT_EQ(fs::symlink_status(v::info_json_path("fifo-info")).type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(v::perch_dir("odd-work")));
}

}  // namespace

}  // namespace state_entries_test
