// The picker against a scratch state root and repository: candidate filtering
// and order, the prefix of real directory names, and resolve over perches.
#include "live/pick_spec.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"

namespace pick_spec_test {

namespace {

namespace fs = std::filesystem;
using live::pick_spec::Json;

// Members are built before the constructor body runs, so both guards have saved the working
// directory and ZYK_HOME before they change; repo_ relies on scratch_ being declared before it.
class PickSpec : public ::testing::Test {
 protected:
  PickSpec() {
    fs::create_directories(scratch_.path() / "zyk");
    fs::create_directories(repo_);
    platform::env::set("ZYK_HOME", (scratch_.path() / "zyk").string());
    EXPECT_TRUE(platform::env::set_current_dir(repo_).has_value());
  }

  // Writes the repository's history file with `ids_json` as its ids array; the doubled braces are
  // fmt escapes for literal ones.
  void write_history(std::string_view ids_json) {
    fs::create_directories(repo_ / ".claude");
    selfcheck::write_file(repo_ / ".claude" / "LIVE_AGENT_IDS.json",
                          fmt::format(R"({{"version":2,"ids":{},"last_used":""}})", ids_json));
  }

  // A perch directory `perch_id` whose record names `vrel_id`; online when
  // `ready` (the pid is this process).
  static void write_perch(std::string_view perch_id, std::string_view vrel_id, bool ready,
                          std::optional<std::string> cwd) {
    fs::create_directories(common::vrelery::perch_dir(perch_id));
    if (ready) {
      selfcheck::write_file(common::vrelery::ready_file(perch_id), "");
    }
    // The pid is this test process, so every record points at a live process whether or not the
    // perch is ready.
    auto info = common::types::InfoJson::create(std::string(vrel_id), "test",
                                                platform::process::current_pid(), "sess-1",
                                                common::types::PerchState::Live, std::nullopt, cwd);
    selfcheck::write_file(common::vrelery::info_json_path(perch_id), info.to_json());
  }

  selfcheck::CwdGuard cwd_guard_;
  selfcheck::EnvGuard env_guard_{"ZYK_HOME"};
  selfcheck::ScratchDir scratch_;
  fs::path repo_ = scratch_.path() / "repo";
};

// zorvel has a ready perch, so kembrin is the only agent not running and the picker answers "auto"
// with it instead of a list.
TEST_F(PickSpec, AutoOffersTheOneAgentThatIsNotRunning) {
  write_history(R"([{"id":"zorvel","last_active":"2026-05-10T14:00:00Z"},
                    {"id":"kembrin","last_active":"2026-05-09T14:00:00Z"}])");
  write_perch("zorvel", "zorvel", true, std::nullopt);
  EXPECT_EQ(live::pick_spec::emit_picker(), Json::parse(R"({"kind":"auto","id":"kembrin"})"));
}

// Equal times order by id bytes, so uppercase "B" comes before "a" and "b"; here only the first
// three become options, while the body lists all five, with "late" last.
TEST_F(PickSpec, PickOrdersNewestFirstThenIdBytesWithUnparsableTimesLast) {
  write_history(R"([{"id":"late","last_active":"not-a-time"},
                    {"id":"b","last_active":"2026-05-10T14:00:00Z"},
                    {"id":"a","last_active":"2026-05-10T14:00:00Z"},
                    {"id":"B","last_active":"2026-05-10T14:00:00Z"},
                    {"id":"new","last_active":"2026-05-11T14:00:00Z"}])");
  auto spec = live::pick_spec::emit_picker();
  ASSERT_EQ(spec["kind"], "pick");
  std::vector<std::string> labels;
  for (const auto& option : spec["options"]) {
    labels.push_back(option["label"]);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"new", "B", "a"}));
  // Every candidate in the list, the unparsable one last with its age from the epoch.
  const std::string body = spec["body_addendum"];
  EXPECT_TRUE(body.starts_with("All known agents in this repo:\n- new \u2014 ")) << body;
  auto b_at = body.find("\n- b \u2014 ");
  auto late_at = body.find("\n- late \u2014 ");
  EXPECT_LT(body.find("\n- a \u2014 "), b_at);
  EXPECT_LT(b_at, late_at);
  EXPECT_TRUE(body.ends_with(" ago\n\n(Or type a different name as 'Other'.)")) << body;
  // The spec keeps "kind" as its first key.
  EXPECT_EQ(spec.begin().key(), "kind");
}

// The prefix drops dots, spaces and non-ASCII characters from the current directory's name and is
// cut to 52 characters; a name with nothing left, or the root, gives nothing.
TEST_F(PickSpec, RepoPrefixFromTheCurrentDirectoryName) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"my.project", "myproject"},
      {"foo bar", "foobar"},
      {"caf\u00e9", "caf"},
      {"...", std::nullopt},
      {std::string(60, 'a'), std::string(52, 'a')},
  };
  for (const auto& [name, expected] : cases) {
    auto dir = scratch_.path() / name;
    fs::create_directories(dir);
    ASSERT_TRUE(platform::env::set_current_dir(dir).has_value());
    EXPECT_EQ(live::pick_spec::repo_prefix(), expected) << name;
  }
  ASSERT_TRUE(platform::env::set_current_dir("/").has_value());
  EXPECT_EQ(live::pick_spec::repo_prefix(), std::nullopt);
  // Without a prefix, emit_prompt_new still offers fixed starter IDs, with "bug-handler" first.
  auto spec = live::pick_spec::emit_prompt_new();
  EXPECT_EQ(spec["options"][0]["label"], "bug-handler");
  const std::string body = spec["body_addendum"];
  EXPECT_TRUE(
      body.ends_with("- runner \u2014 starter: build/CI runs\n\n(Or type any other ID \u2014 "
                     "must match [A-Za-z0-9_-]{1,64}.)"))
      << body;
}

// Each case starts from an empty state root and no history. "live" follows a ready perch whose
// record names zorvel, and the worker perch zorvel-w1 is ignored. Other repositories are the final
// components of perch cwds, each listed once, leaving out this repo however it is written and cwds
// with no final name; a perch with no cwd gives "<unknown>" unless the name is in this repo's
// history.
TEST_F(PickSpec, ResolveOverPerches) {
  auto here = common::types::forward_slash_path(repo_);
  struct Case {
    const char* what;
    bool in_history;
    std::vector<std::tuple<std::string, bool, std::optional<std::string>>>
        perches;  // id, ready, cwd
    bool live;
    Json other_repos;
  };
  const Case cases[] = {
      {"worker perch ignored", false, {{"zorvel-w1", true, "/x/elsewhere"}}, false, Json::array()},
      {"same final component listed once",
       false,
       {{"p1", false, "/a/x/proj"}, {"p2", true, "/b/y/proj/"}, {"p3", false, "/x/.."}},
       true,
       Json::array({"proj"})},
      {"this repo written another way", false, {{"p1", true, here + "/./"}}, true, Json::array()},
      {"no cwd, unknown name",
       false,
       {{"p1", false, std::nullopt}},
       false,
       Json::array({"<unknown>"})},
      {"no cwd, known name", true, {{"p1", true, std::nullopt}}, true, Json::array()},
  };
  for (const auto& c : cases) {
    fs::remove_all(common::vrelery::vrelery_dir());
    fs::remove_all(repo_ / ".claude");
    if (c.in_history) {
      write_history(R"([{"id":"zorvel","last_active":"2026-05-10T14:00:00Z"}])");
    }
    for (const auto& [id, ready, cwd] : c.perches) {
      write_perch(id, "zorvel", ready, cwd);
    }
    auto spec = live::pick_spec::emit_resolve("zorvel");
    auto expected = Json::object();
    expected["kind"] = "resolve";
    expected["name"] = "zorvel";
    expected["in_this_repo_history"] = c.in_history;
    expected["live"] = c.live;
    expected["other_repos"] = c.other_repos;
    // Comparing dumps checks key order as well as contents.
    EXPECT_EQ(spec.dump(), expected.dump()) << c.what;
  }
}

}  // namespace

}  // namespace pick_spec_test
