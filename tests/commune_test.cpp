/*
 * Tests of commune_result, which takes an agent id and a text body and delivers the body to the
 * perch of the agent id plus "-psyche". The fixture points ZYK_HOME and the current directory at
 * one scratch directory, so the spool, the last-commune epoch file and the agent-id history all
 * land there. The first test checks which delivery path each perch state leads to. The second
 * checks that refused input leaves no file behind.
 */
#include "live/commune.hpp"

#include <gtest/gtest.h>

#include "common/agent_ids.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"

namespace commune_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
using common::types::InfoJson;
using common::types::PerchState;
using live::commune::commune_result;

// Written as both pid and parent pid of a record, so that record names no running process; OwnPid
// swaps in only the first.
constexpr std::uint32_t kNoProcess = 4194305;

// A private state root that is also the current directory (the project
// history lands under it).
class Commune : public ::testing::Test {
 protected:
  selfcheck::EnvGuard guard_{"ZYK_HOME"};
  selfcheck::CwdGuard cwd_;
  selfcheck::ScratchDir scratch_;

  // Ordering matters: the environment and directory change before any test body runs, and the
  // guards restore both afterwards.
  void SetUp() override {
    platform::env::set("ZYK_HOME", scratch_.path().native());
    ASSERT_TRUE(platform::env::set_current_dir(scratch_.path()).has_value());
  }

  fs::path history() const { return scratch_.path() / ".claude" / "LIVE_AGENT_IDS.json"; }
};

enum class Record { None, DeadPidDeadParent, OwnPid };

struct PathCase {
  const char* name;
  bool ready;
  Record record;
  // Expected value of result->second when the call succeeds.
  std::optional<bool> live;  // nothing: refused with NO_PERCH
};

TEST_F(Commune, PathByThePsychePerchsState) {
  // Each case uses its name as the agent id, so every case gets a fresh pair of perches. Only
  // "nothing" has neither a ready file nor an info record, and it alone is refused.
  const PathCase cases[] = {
      {"ready-no-info", true, Record::None, true},
      {"ready-dead", true, Record::DeadPidDeadParent, false},
      {"info-no-ready", false, Record::OwnPid, false},
      {"nothing", false, Record::None, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = c.name;
    const std::string psyche = agent + "-psyche";
    fs::create_directories(v::perch_dir(agent));
    fs::create_directories(v::perch_dir(psyche));
    if (c.ready) selfcheck::write_file(v::ready_file(psyche), "");
    if (c.record != Record::None) {
      const auto pid = c.record == Record::OwnPid ? platform::process::current_pid() : kNoProcess;
      selfcheck::write_file(v::info_json_path(psyche),
                            InfoJson::create(psyche, "listen", pid, "s", PerchState::Psyche,
                                             kNoProcess, std::nullopt)
                                .to_json());
    }

    // Leading and trailing whitespace is trimmed, so the spooled body ends with "hello\n  there";
    // the inner indent is kept.
    auto result = commune_result(agent, " \n hello\n  there \t\n");
    if (!c.live) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), "NO_PERCH:nothing-psyche has no perch (start a live session first)");
      // A refusal must not record the commune time.
      EXPECT_FALSE(fs::exists(v::last_commune_epoch_path(agent)));
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->first, psyche);
    EXPECT_EQ(result->second, *c.live);
    EXPECT_TRUE(fs::exists(v::last_commune_epoch_path(agent)));
    // Either way the text reaches the psyche once, trimmed and without a
    // sender: on the live path through the delivery's own fallback, as no
    // listener is registered.
    {
      auto rows = common::spool::peek_all(psyche, v::vrelery_dir());
      ASSERT_TRUE(rows.has_value());
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].from_id, "");
      EXPECT_TRUE((*rows)[0].body.starts_with("COMMUNE (")) << (*rows)[0].body;
      EXPECT_TRUE((*rows)[0].body.ends_with("): hello\n  there")) << (*rows)[0].body;
      EXPECT_TRUE(fs::exists(v::perch_dir(psyche) / ".has-messages"));
    }
  }
  // Three successful cases give three history entries. The third is "info-no-ready", so the
  // refused "nothing" added none, and none of the calls set last_used.
  const auto state = common::agent_ids::read_from(history());
  ASSERT_EQ(state.ids.size(), 3u);
  EXPECT_EQ(state.ids[2].id, "info-no-ready");
  EXPECT_EQ(state.last_used, "");
}

// Each refusal is checked by its exact message.
TEST_F(Commune, RefusalsLeaveNoTrace) {
  fs::create_directories(v::perch_dir("a-psyche"));
  selfcheck::write_file(v::info_json_path("a-psyche"), "{}");
  EXPECT_EQ(commune_result("a", " \r\n\t ").error(), "empty commune body");
  EXPECT_EQ(commune_result("../a", "hi").error(),
            "invalid agent_id '../a': must match [A-Za-z0-9_-]{1,64}");
  // A body the spool and the wire cannot carry is refused, not dropped.
  EXPECT_EQ(commune_result("a", "caf\xe9 au lait").error(),
            "commune body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
  // Refused bodies create no spool database, no epoch file and no history file.
  EXPECT_FALSE(fs::exists(v::perch_dir("a-psyche") / "spool.db"));
  EXPECT_FALSE(fs::exists(v::last_commune_epoch_path("a")));
  EXPECT_FALSE(fs::exists(history()));
}

}  // namespace

}  // namespace commune_test
