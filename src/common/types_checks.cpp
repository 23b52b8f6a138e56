/*
 * Checks that a record written by to_json reads back through from_json. It also checks that cwd is
 * written only when set, that a record without cwd still reads, and that the state is written in
 * lowercase.
 */
#include "common/text.hpp"
#include "common/types.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"

namespace types_checks {

namespace {

using common::types::InfoJson;
using common::types::PerchState;
constexpr const char* kGroup = "common::types::tests";

// Fails the check with the reader's error and the text when the record does not parse, so callers
// get a record directly.
InfoJson read_back(const std::string& text) {
  auto info = InfoJson::from_json(text);
  if (!info) {
    SC_FAIL("record did not read back: {} ({})", info.error(), text);
  }
  return *info;
}

SELFCHECK(kGroup, cwd_field_roundtrips) {
  auto text = InfoJson::create("zorvel", "listen", 1234, "sid-x", PerchState::Live, std::nullopt,
                               "/repo/foo")
                  .to_json();
  // Searches the raw text, so the exact key and value spelling of to_json is checked and not just
  // the read-back.
  SC_ASSERT_MSG(text.find(R"("cwd":"/repo/foo")") != std::string::npos, "json was: {}", text);
  SC_ASSERT_EQ(read_back(text).cwd, std::optional<std::string>("/repo/foo"));
}

SELFCHECK(kGroup, cwd_field_absent_when_none) {
  auto text =
      InfoJson::create("zorvel", "listen", 1234, "sid-x", PerchState::Live, std::nullopt, std::nullopt)
          .to_json();
  SC_ASSERT_MSG(text.find("\"cwd\"") == std::string::npos, "cwd should be omitted: {}", text);
}

SELFCHECK(kGroup, cwd_field_deserializes_when_missing) {
  // Only the six required fields are given; the four optional ones must read as empty.
  const char* legacy = R"({
  "vrel_id": "legacy",
  "started": "2026-01-01 00:00:00 PST",
  "mode": "listen",
  "pid": 1234,
  "session_id": "sid-legacy",
  "state": "live"
})";
  auto info = InfoJson::from_json(legacy);
  SC_ASSERT_MSG(info.has_value() && !info->cwd.has_value(), "missing cwd should deserialize to None");
}

SELFCHECK(kGroup, perch_state_capsule_roundtrips_as_lowercase) {
  auto text =
      InfoJson::create("alpha", "capsule", 42, "sid", PerchState::Capsule, std::nullopt, std::nullopt)
          .to_json();
  SC_ASSERT_MSG(text.find(R"("state":"capsule")") != std::string::npos, "json was: {}", text);
  SC_ASSERT_EQ(read_back(text).state, PerchState::Capsule);
}

SELFCHECK(kGroup, live_perch_info_json_includes_cwd_when_state_is_live) {
  auto held = selfcheck::read_process_state();  // reads the current directory
  auto cwd = platform::env::current_dir();
  SC_ASSERT_MSG(cwd.has_value(), "test runner must have a cwd");
  // The cwd passes through forward_slash_path, so a path with backslashes is stored with forward
  // slashes.
  auto live = InfoJson::create("smokey", "listen", 1, "sid", PerchState::Live, std::nullopt,
                               common::types::forward_slash_path(*cwd))
                  .to_json();
  // The listener record is created with no cwd, so the check shows that the field follows the
  // argument rather than the state.
  auto lurker =
      InfoJson::create("lurker", "listen", 1, "sid", PerchState::Listener, std::nullopt, std::nullopt)
          .to_json();
  SC_ASSERT_MSG(live.find("\"cwd\"") != std::string::npos, "Live perch must include cwd: {}", live);
  SC_ASSERT_MSG(lurker.find("\"cwd\"") == std::string::npos, "Listener perch must omit cwd: {}", lurker);
}

}  // namespace

}  // namespace types_checks
