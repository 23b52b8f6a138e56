// A valid document nested 200,000 levels deep gives every reader its
// malformed outcome instead of exhausting the stack. Each reader runs in a
// child, so that a crash shows as a failed case.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "child_process.hpp"
#include "common/agent_ids.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "common/wrapper_state.hpp"
#include "live/wrapper/wrapper.hpp"
#include "platform/console.hpp"
#include "selfcheck/check.hpp"
#include "vrel/new_alarm.hpp"
#include "vrel/plugin_session_start.hpp"

namespace deep_json_test {

namespace {

namespace fs = std::filesystem;

// Builds JSON documents that are valid apart from holding a value under kDepth nested arrays, and
// checks that each of the program's readers gives its malformed result for them instead of
// overflowing the stack. Each case runs with its own scratch home in a child process. Its read
// function returns an empty string for the expected outcome and a short complaint otherwise.
// Further tests check that 200-deep nesting and brackets inside strings still parse, and that a
// raw NUL byte anywhere makes the text no JSON.
constexpr std::size_t kDepth = 200000;

// `head` + kDepth nested arrays + `tail`.
std::string deep(std::string_view head, std::string_view tail) {
  // With a depth of 3, deep("a", "b") would give "a[[[]]]b". Here the brackets add 400,000 bytes
  // and always balance, so only the depth is unusual.
  return std::string(head) + std::string(kDepth, '[') + std::string(kDepth, ']') +
         std::string(tail);
}

// name labels a failing case in the test output. text is built once, when the vector of readers is
// built, and read passes it on to the reader under test.
struct DeepReader {
  const char* name;
  std::string text;
  // Reads `text` the way the reader does; "" when the outcome is the malformed one.
  std::function<std::string(const fs::path& scratch, const std::string& text)> read;
};

// Yields an empty string when ok holds and the complaint otherwise, so each reader lambda can end
// in a single return.
std::string unless(bool ok, std::string_view what) {
  return ok ? std::string() : std::string(what);
}

TEST(DeepJson, EveryReaderGivesItsMalformedOutcome) {
  const std::vector<DeepReader> readers = {
      {"json helper", deep("", ""),
       [](const fs::path&, const std::string& text) {
         return unless(!common::json::parse(text).has_value(), "parsed");
       }},
      {"perch record",
       deep(R"({"vrel_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":)", "}"),
       [](const fs::path&, const std::string& text) {
         return unless(!common::types::InfoJson::from_json(text).has_value(), "read a record");
       }},
      {"enumerate_perches",
       deep(R"({"vrel_id":"a","started":"s","mode":"m","pid":1,"session_id":"x","state":)", "}"),
       [](const fs::path&, const std::string& text) {
         // The perch directory is made first so that info.json can be written into it. The perch
         // holding the deep record must then be left out of the list.
         fs::create_directories(common::vrelery::perch_dir("deep"));
         selfcheck::write_file(common::vrelery::info_json_path("deep"), text);
         return unless(common::vrelery::enumerate_perches().empty(), "listed the perch");
       }},
      {"hand-off record", deep(R"({"gen":1,"last_fresh_launch_epoch":2,"session_uuid":)", "}"),
       [](const fs::path& scratch, const std::string& text) {
         const fs::path path = scratch / "wrapper-state.json";
         selfcheck::write_file(path, text);
         // The malformed hand-off record must be refused and also gone from disk afterwards.
         return unless(!common::wrapper_state::load_and_delete(path) && !fs::exists(path),
                       "loaded or kept");
       }},
      {"agent history", deep(R"({"version":2,"ids":)", R"(,"last_used":"x"})"),
       [](const fs::path& scratch, const std::string& text) {
         const fs::path path = scratch / "LIVE_AGENT_IDS.json";
         selfcheck::write_file(path, text);
         platform::console::Capture capture;
         auto state = common::agent_ids::read_from(path);
         // The reader must fall back to version 2 with no ids and no last_used, and must report
         // the malformed JSON on stderr.
         return unless(state.ids.empty() && state.last_used.empty() && state.version == 2 &&
                           capture.err_text().starts_with("[agent_ids] malformed JSON at"),
                       "not read as empty");
       }},
      {"alarm cache", deep(R"([{"epoch":4102444800,"message":"m"},)", "]"),
       [](const fs::path& scratch, const std::string& text) {
         const fs::path path = scratch / "perch.json";
         selfcheck::write_file(path, text);
         auto loaded = vrel::new_alarm::load_with_mtime(path);
         // mtime must still be set even though no entries were read from the file.
         return unless(loaded.entries.empty() && loaded.mtime.has_value(), "entries read");
       }},
      {"outstanding pulses", deep(R"([{"epoch":4102444800,"message":"m"},)", "]"),
       [](const fs::path&, const std::string& text) {
         selfcheck::write_file(common::vrelery::pulses_dir() / "psy.json", text);
         live::wrapper::PsycheWrapperState state;
         state.self_id = "psy";
         // self_id "psy" matches the psy.json written above in the pulses directory. An empty
         // passive context means the deep pulses yielded nothing.
         return unless(live::wrapper::build_passive_ctx(state).empty(), "block built");
       }},
      {"settings update", deep(R"({"env":{"VREL":"old"},"permissions":)", "}"),
       [](const fs::path&, const std::string& text) {
         auto settings = common::json::parse(text);
         // The case passes whether the parser refuses the document or compute_settings_update
         // returns no update for it.
         return unless(!settings || !vrel::plugin_session_start::compute_settings_update(
                                        settings->value, "X", "X live"),
                       "updated");
       }},
  };
  for (const auto& reader : readers) {
    // A fresh ScratchHome for each reader keeps files written by one case out of the next.
    selfcheck::ScratchHome home;
    // The reader's string comes back through result(), so a crash in the child fails only this
    // case.
    test_child::Child child([&] { return reader.read(home.path(), reader.text); });
    EXPECT_EQ(child.result(), "") << reader.name;
  }
}

// Shallow documents still read: the limit lies far beyond any real file.
TEST(DeepJson, ModestNestingStillReads) {
  std::string text(200, '[');
  text.append("1").append(200, ']');
  auto parsed = common::json::parse(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // Compacting gives back exactly the input, so the 200-deep array round-trips unchanged.
  EXPECT_EQ(common::json::compact(parsed->value), text);
  // Brackets inside strings are not nesting.
  EXPECT_TRUE(common::json::parse("[\"" + std::string(100000, '[') + "\\\"{\"]").has_value());
}

}  // namespace

// The parser underneath takes a NUL byte for the end of its input; a document
// followed by a NUL and anything else is still no JSON text.
TEST(DeepJson, RawNulIsRefused) {
  using namespace std::string_view_literals;
  // The sv literals keep the embedded NUL inside the view's length. A plain C string would end at
  // the NUL.
  for (const auto text : {"{\"a\":1}\0junk"sv, "\"i{ds\"\0\x19]"sv, "[1,\0 2]"sv, "\0"sv}) {
    EXPECT_FALSE(common::json::parse(text).has_value()) << common::text::quoted(text);
  }
  EXPECT_TRUE(common::json::parse("\"\\u0000\"").has_value());
}

}  // namespace deep_json_test
