// The settings update and the environment-script reader, as tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vrel/plugin_session_start.hpp"

namespace plugin_session_start_test {

namespace {

using common::json::Json;
using namespace vrel::plugin_session_start;

// One table row: a label printed on failure, the settings document as JSON text, and what the
// update should be.
struct UpdateCase {
  const char* what;
  const char* settings;
  const char* expected;  // compact JSON of the update, or nullptr for none
};

// An object document gains or corrects env with VREL and LIVE, keeping the place and order of
// existing members; an already-right env, or a document that is not an object, yields no update.
TEST(SettingsUpdate, Cases) {
  const UpdateCase cases[] = {
      {"already right, with more members", R"({"env":{"A":"1","VREL":"X","LIVE":"X live","Z":"2"}})", nullptr},
      {"only VREL right", R"({"env":{"VREL":"X"}})", R"({"env":{"VREL":"X","LIVE":"X live"}})"},
      {"LIVE before VREL keeps its place", R"({"env":{"LIVE":"old","VREL":"old"}})",
       R"({"env":{"LIVE":"X live","VREL":"X"}})"},
      {"env a text", R"({"env":"oops"})", R"({"env":{"VREL":"X","LIVE":"X live"}})"},
      {"env null", R"({"a":1,"env":null,"b":2})", R"({"a":1,"env":{"VREL":"X","LIVE":"X live"},"b":2})"},
      {"no env", R"({"a":1,"b":{"c":[1]}})", R"({"a":1,"b":{"c":[1]},"env":{"VREL":"X","LIVE":"X live"}})"},
      {"empty document", R"({})", R"({"env":{"VREL":"X","LIVE":"X live"}})"},
      {"permissions then env", R"({"permissions":{"allow":["A"]},"env":{"VREL":"OLD","LIVE":"OLD live"}})",
       R"({"permissions":{"allow":["A"]},"env":{"VREL":"X","LIVE":"X live"}})"},
      {"user variable kept", R"({"env":{"USER_VAR":"1","VREL":"OLD"},"z":2})",
       R"({"env":{"USER_VAR":"1","VREL":"X","LIVE":"X live"},"z":2})"},
      {"VREL not a text", R"({"env":{"VREL":1,"LIVE":"X live"}})", R"({"env":{"VREL":"X","LIVE":"X live"}})"},
      {"array", "[1,2,3]", nullptr},
      {"text", R"("string")", nullptr},
      {"null", "null", nullptr},
      {"number", "5", nullptr},
  };
  for (const auto& c : cases) {
    auto got = compute_settings_update(Json::parse(c.settings), "X", "X live");
    if (c.expected == nullptr) {
      // The message is built only when the expectation fails, and then got holds a value, so dump
      // has something to read.
      EXPECT_FALSE(got.has_value()) << c.what << ": " << got->dump();
    } else {
      // ASSERT ends the whole test here, so later rows go unchecked once one returns nothing.
      ASSERT_TRUE(got.has_value()) << c.what;
      // Compact dump text is compared exactly, so member order is part of what each row checks.
      EXPECT_EQ(got->dump(), c.expected) << c.what;
    }
  }
}

// An expected value of nullopt means no VREL line counts; an empty string is a found, empty value.
struct ScriptCase {
  const char* what;
  const char* script;
  std::optional<std::string> expected;
};

// A line counts only when it starts exactly with export VREL=", in that case; the value runs to
// the next quote, unescaped. The last complete line wins, and an unclosed line is skipped.
TEST(ParseVrel, Cases) {
  const ScriptCase cases[] = {
      {"last of two wins", "export VREL=\"/a\"\nexport VREL=\"/b\"\n", "/b"},
      {"other variable", "export VREL_SESSION_ID=\"abc\"\n", std::nullopt},
      {"no closing quote", "export VREL=\"/a\n", std::nullopt},
      {"unclosed line does not undo an earlier one", "export VREL=\"/a\"\nexport VREL=\"/b\n", "/a"},
      {"empty value", "export VREL=\"\"\n", ""},
      {"text after the quote ignored", "export VREL=\"/a\"b\" # note\n", "/a"},
      {"CRLF lines", "export VREL=\"/a b\"\r\nexport LIVE=\"x\"\r\n", "/a b"},
      {"no final line break", "# header\nexport VREL=\"/c\"", "/c"},
      {"leading blank", "  export VREL=\"/a\"\n", std::nullopt},
      {"without quotes", "export VREL=/a\n", std::nullopt},
      {"other case", "export vrel=\"/a\"\n", std::nullopt},
      {"nothing unescaped", "export VREL=\"C:\\\\x\\n\"\n", "C:\\\\x\\n"},
      {"empty script", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // nullopt and "" compare unequal, so "not found" and "found empty" stay distinct.
    EXPECT_EQ(parse_vrel(c.script), c.expected) << c.what;
  }
}

}  // namespace

}  // namespace plugin_session_start_test
