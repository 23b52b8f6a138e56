/*
 * Checks that InfoJson reads and writes its JSON record. Most cases splice extra fields after a
 * fixed set of required ones, run the text through from_json, and compare either the parsed value
 * or a part of the error text. A parse can fail on the pid's form, on duplicate or missing fields,
 * or on a field of the wrong type. The write test pins the compact field order of to_json and
 * checks that its output reads back equal.
 */
#include <gtest/gtest.h>

#include "common/types.hpp"

namespace types_test {

namespace {

using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;

// Every required field except pid, so each case supplies its own pid, or leaves it out to test the
// missing-field error.
constexpr const char* kRequired =
    R"("vrel_id":"p","started":"s","mode":"listen","session_id":"sid","state":"live")";

// The extra text goes right after the last required field, so it must begin with a comma:
// record_with(",\"pid\":1") yields {..."state":"live","pid":1}.
std::string record_with(const std::string& extra) { return "{" + std::string(kRequired) + extra + "}"; }

// A pid reads either as an unsigned number that fits 32 bits or as any JSON string, even one
// holding digits. 4294967296 is one past the largest 32-bit value, and 5.0 fails although it is
// integral. Every rejected form gives the same untagged-enum message.
TEST(InfoJsonRead, PidForms) {
  struct Case {
    const char* pid;
    std::optional<PidValue> expected;  // nothing: the record is unreadable
  };
  const Case cases[] = {
      {"1234", PidValue(1234u)},
      {"0", PidValue(0u)},
      {"4294967295", PidValue(4294967295u)},
      {R"("BUSY")", PidValue(std::string("BUSY"))},
      {R"("1234")", PidValue(std::string("1234"))},
      {"4294967296", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"5.0", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = InfoJson::from_json(record_with(std::string(R"(,"pid":)") + c.pid));
    if (c.expected) {
      ASSERT_TRUE(info.has_value()) << c.pid << ": " << info.error();
      EXPECT_EQ(info->pid, *c.expected) << c.pid;
    } else {
      ASSERT_FALSE(info.has_value()) << c.pid;
      EXPECT_EQ(info.error(), "data did not match any variant of untagged enum PidValue") << c.pid;
    }
  }
}

TEST(InfoJsonRead, FieldRules) {
  struct Case {
    std::string text;
    bool reads;
    const char* error_part;
  };
  // A repeated unknown field is accepted, but a repeated known one is not. "Live" fails as a
  // duplicate because kRequired already holds state. The array form reads by position and needs
  // all ten elements.
  const Case cases[] = {
      {record_with(R"(,"pid":1,"extra":{"deep":[1,2]})"), true, ""},
      {record_with(R"(,"pid":1,"extra":1,"extra":2)"), true, ""},
      {record_with(R"(,"pid":1,"mode":"again")"), false, "duplicate field `mode`"},
      {R"({"vrel_id":"p","started":"s","mode":"m","pid":1,"state":"live"})", false,
       "missing field `session_id`"},
      {R"({"started":"s","pid":1})", false, "missing field `vrel_id`"},
      {record_with(R"(,"pid":1,"state":"Live")"), false, "duplicate field `state`"},
      {R"({"vrel_id":"p","started":"s","mode":"m","pid":1,"session_id":"x","state":"zombie"})", false,
       "zombie"},
      {record_with(R"(,"pid":1,"parent_pid":null,"cwd":null)"), true, ""},
      {record_with(R"(,"pid":1,"parent_pid":-2)"), false, "parent_pid"},
      {record_with(R"(,"pid":1,"cwd":7)"), false, "cwd"},
      {R"(["p","s","m",1,"sid","psyche",null,null,null,null])", true, ""},
      {R"(["p","s","m",1,"sid","psyche"])", false, "struct InfoJson with 10 elements"},
      {"{not json", false, ""},
  };
  for (const auto& c : cases) {
    auto info = InfoJson::from_json(c.text);
    EXPECT_EQ(info.has_value(), c.reads) << c.text;
    // An empty error_part checks only success or failure, as for the malformed "{not json".
    if (!info && c.error_part[0] != '\0') {
      EXPECT_NE(info.error().find(c.error_part), std::string::npos) << c.text << " -> " << info.error();
    }
  }
}

// Optional fields appear after the required ones, in a fixed order. Switching pid to the string
// "BUSY" checks that the string form also survives the round trip.
TEST(InfoJsonWrite, CompactInFieldOrderWithOptionalsLeftOut) {
  InfoJson info = InfoJson::create("zorvel", "listen", 1234, "sid-x", PerchState::Working, 77,
                                   std::string("/repo/foo"));
  info.started = "2026-01-01 00:00:00 PST";
  info.agent_id = "zorvel";
  EXPECT_EQ(info.to_json(),
            R"({"vrel_id":"zorvel","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":1234,)"
            R"("session_id":"sid-x","state":"working","parent_pid":77,"agent_id":"zorvel","cwd":"/repo/foo"})");
  info.pid = std::string("BUSY");
  auto back = InfoJson::from_json(info.to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, info);
}

TEST(ForwardSlashPath, TurnsBackslashes) {
  EXPECT_EQ(common::types::forward_slash_path("C:\\repo\\foo"), "C:/repo/foo");
  EXPECT_EQ(common::types::forward_slash_path("/repo/foo"), "/repo/foo");
}

}  // namespace

}  // namespace types_test
