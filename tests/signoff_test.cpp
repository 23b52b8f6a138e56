#include "live/signoff.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "reused_pid.hpp"
#include "selfcheck/check.hpp"

namespace signoff_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
using live::signoff::HasPsyche;
using live::signoff::signoff_result;

class Signoff : public ::testing::Test {
 protected:
  selfcheck::EnvGuard guard_{"ZYK_HOME"};
  selfcheck::ScratchDir scratch_;
  void SetUp() override { platform::env::set("ZYK_HOME", scratch_.path().native()); }

  // The agent's perch with a record naming `pid_json`, ready; its psyche ready.
  void perches(std::string_view agent, const std::string& pid_json, const std::string& started = "s") {
    fs::create_directories(v::perch_dir(agent));
    selfcheck::write_file(v::info_json_path(agent),
                          R"({"vrel_id":"x","started":")" + started + R"(","mode":"listen","pid":)" + pid_json +
                              R"(,"session_id":"s","state":"live"})");
    selfcheck::write_file(v::ready_file(agent), "");
    const std::string psyche = std::string(agent) + "-psyche";
    fs::create_directories(v::perch_dir(psyche));
    selfcheck::write_file(v::ready_file(psyche), "");
  }
  static std::vector<std::string> notices(std::string_view agent) {
    auto rows = common::spool::peek_all(std::string(agent) + "-psyche", v::vrelery_dir());
    std::vector<std::string> bodies;
    for (const auto& row : rows.value_or(std::vector<common::spool::PeekRow>{})) {
      bodies.push_back(row.body);
    }
    return bodies;
  }
};

TEST_F(Signoff, NoticeFormsAndTheOwnProcessSurvives) {
  // The record names this very process: the signoff must not end it.
  perches("a", std::to_string(platform::process::current_pid()));
  auto result = signoff_result("a", HasPsyche::Yes, std::string_view(""));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->stopped);
  EXPECT_TRUE(result->has_psyche);
  auto sent = notices("a");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("INIT_SIGNOFF (")) << sent[0];
  EXPECT_TRUE(sent[0].ends_with("): Signoff initiated by Self\n\nFINAL COMMUNE:\n")) << sent[0];
  EXPECT_TRUE(fs::exists(v::last_commune_epoch_path("a")));
  EXPECT_FALSE(fs::exists(v::ready_file("a")));
  EXPECT_TRUE(fs::exists(v::info_json_path("a")));

  perches("b", R"("BUSY")");
  ASSERT_TRUE(signoff_result("b", HasPsyche::Yes, std::nullopt).has_value());
  sent = notices("b");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].ends_with("): Signoff initiated by Self")) << sent[0];
}

TEST_F(Signoff, EndsTheProcessOfThePerchRecord) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  perches("d", std::to_string(child));
  ASSERT_TRUE(signoff_result("d", HasPsyche::No, std::nullopt).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
}

// Pids are reused: a process that started after the perch's record was
// written, even just over a second after it (the stamp names whole
// seconds), is not the perch's and keeps running; one that started before
// the end of the record's second is ended.
TEST_F(Signoff, EndsOnlyAProcessThatStartedBeforeItsRecord) {
  const struct {
    const char* agent;
    bool late;  // the process started 1.1 s after the record's second began
  } cases[] = {{"late", true}, {"own", false}};
  int wrongly_ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::int64_t well_before = c.late ? reused_pid::second_well_before_now() : 0;
    reused_pid::Sleeper sleeper;
    ASSERT_TRUE(sleeper.started());
    // Taken after the fork: the process started within this second or before.
    const std::int64_t stamp_at = c.late ? well_before : common::time::unix_now();
    perches(c.agent, std::to_string(sleeper.pid()), common::time::pt_timestamp_at(stamp_at));
    ASSERT_TRUE(signoff_result(c.agent, HasPsyche::No, std::nullopt).has_value());
    const bool ended = sleeper.ended();
    EXPECT_EQ(ended, !c.late);
    wrongly_ended += ended && c.late;
    EXPECT_FALSE(fs::exists(v::ready_file(c.agent)));
  }
  EXPECT_EQ(wrongly_ended, 0) << "processes started after their record were ended";
}

TEST_F(Signoff, WithoutPsycheNothingIsSentYetThePerchStops) {
  perches("c", "4194305");
  auto result = signoff_result("c", HasPsyche::No, std::string_view("bye"));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->stopped);
  EXPECT_FALSE(result->has_psyche);
  EXPECT_TRUE(notices("c").empty());
  EXPECT_FALSE(fs::exists(v::last_commune_epoch_path("c")));
  EXPECT_FALSE(fs::exists(v::ready_file("c")));

  EXPECT_EQ(signoff_result("../c", HasPsyche::Yes, std::nullopt).error(),
            "invalid agent_id '../c': must match [A-Za-z0-9_-]{1,64}");
}

// A final message the spool and the wire cannot carry is refused before the
// notice, the cursor or the stop.
TEST_F(Signoff, AFinalMessageThatIsNotUtf8IsRefusedBeforeAnything) {
  perches("e", "4194305");
  EXPECT_EQ(signoff_result("e", HasPsyche::Yes, std::string_view("bye \xff")).error(),
            "final message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 4");
  EXPECT_FALSE(fs::exists(v::perch_dir("e-psyche") / "spool.db"));
  EXPECT_FALSE(fs::exists(v::last_commune_epoch_path("e")));
  EXPECT_TRUE(fs::exists(v::ready_file("e")));
}

}  // namespace

}  // namespace signoff_test
