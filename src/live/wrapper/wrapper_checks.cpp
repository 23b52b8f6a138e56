/*
 * Self-checks for the wrapper. build_passive_ctx is run against a pulses cache written for a fresh
 * id and removed afterwards. select_pulse_period is shown to consume its one-shot override, and
 * the poll constants and the short-pulse clamp are pinned to fixed values. Cache entries are built
 * around the current unix second, so future and expired are judged from the moment each check
 * runs.
 */
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "common/time.hpp"
#include "common/vrelery.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/wrapper.hpp"
#include "selfcheck/check.hpp"

namespace wrapper_checks {

namespace {

using namespace live::wrapper;
constexpr const char* kGroup = "live::wrapper::tests";

// Builds a state with fixed values. Period 1200 is what select_pulse_period returns once no
// override is left, and both paths name files that do not exist.
PsycheWrapperState test_state(std::string self_id, std::optional<std::uint64_t> pulse_override) {
  PsycheWrapperState state;
  state.psyche_id = self_id + "-psyche";
  state.session_name = self_id + "-psyche-0-00-00";
  // self_id is moved only after psyche_id and session_name have been built from it; moved earlier,
  // they would read an emptied string.
  state.self_id = std::move(self_id);
  state.log_path = "/nonexistent-test.log";
  state.exe_path = "/nonexistent-exe";
  state.launch_command = "claude";
  state.pulse_override = pulse_override;
  state.started = std::chrono::steady_clock::now();
  state.period = 1200;
  return state;
}

// Writes pulses/<id>.json under the state root in force (when `cache` is
// given), builds the block for that id and removes the file again.
std::string passive_ctx_for(std::string_view prefix, std::optional<std::string> cache) {
  auto id = selfcheck::unique_name(prefix);
  auto path = common::vrelery::pulses_dir() / (id + ".json");
  if (cache) {
    selfcheck::write_file(path, *cache);
  }
  auto ctx = build_passive_ctx(test_state(id, std::nullopt));
  // The error_code overload of remove does not throw, so the no-cache case, with no file to
  // remove, passes quietly.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return ctx;
}

std::string two_entry_cache(std::int64_t first, std::string_view a, std::int64_t second,
                            std::string_view b) {
  // Doubled braces are literal in fmt, so two_entry_cache(5, "a", 6, "b") gives [{"epoch": 5,
  // "message": "a"}, {"epoch": 6, "message": "b"}]. Messages are inserted as they stand, so they
  // must need no JSON escaping.
  return fmt::format(R"([{{"epoch": {}, "message": "{}"}}, {{"epoch": {}, "message": "{}"}}])",
                     first, a, second, b);
}

SELFCHECK(kGroup, passive_ctx_all_future_emits_all) {
  auto held = selfcheck::read_process_state();
  auto now = common::time::unix_now();
  auto ctx = passive_ctx_for("ctx-test-future", two_entry_cache(now + 100, "a", now + 200, "b"));
  // Searches for each message in its quoted form, since a bare "a" could also match other text in
  // the block.
  SC_ASSERT_MSG(ctx.find("\"a\"") != std::string::npos && ctx.find("\"b\"") != std::string::npos,
                "both entries: {}", ctx);
}

SELFCHECK(kGroup, passive_ctx_mix_keeps_future_only) {
  auto held = selfcheck::read_process_state();
  auto now = common::time::unix_now();
  // One entry is 100 seconds past and one an hour ahead, so only the second is still due.
  auto ctx =
      passive_ctx_for("ctx-test-mix", two_entry_cache(now - 100, "expired", now + 3600, "future"));
  SC_ASSERT_MSG(ctx.find("future") != std::string::npos, "future entry must appear: {}", ctx);
  SC_ASSERT_MSG(ctx.find("expired") == std::string::npos, "expired entry must NOT appear: {}", ctx);
  SC_ASSERT_MSG(ctx.find("OUTSTANDING_PULSES") != std::string::npos, "header present: {}", ctx);
}

SELFCHECK(kGroup, passive_ctx_no_file_returns_empty) {
  auto held = selfcheck::read_process_state();
  auto ctx = passive_ctx_for("ctx-test-nofile", std::nullopt);
  SC_ASSERT_EQ(ctx, "");
}

SELFCHECK(kGroup, passive_ctx_all_expired_returns_empty) {
  auto held = selfcheck::read_process_state();
  auto now = common::time::unix_now();
  auto ctx =
      passive_ctx_for("ctx-test-expired", two_entry_cache(now - 10, "old", now - 3600, "older"));
  SC_ASSERT_MSG(ctx.empty(), "all-expired should omit block entirely");
}

SELFCHECK(kGroup, poll_exit_code_contract_is_2_for_defer) { SC_ASSERT_EQ(POLL_EXIT_DEFER, 2); }

SELFCHECK(kGroup, under_wrapper_env_name_matches_poll_contract) {
  SC_ASSERT_EQ(UNDER_WRAPPER_ENV, "VREL_UNDER_WRAPPER");
}

SELFCHECK(kGroup, override_floor_math_14min_ctx_yields_60s) {
  constexpr std::uint64_t window = 15 * 60;
  // Each pair is (elapsed, expected) in a 900-second window. 840 elapsed leaves 60, 600 leaves
  // 300, and 899 leaves 1, which is raised to 60.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{14 * 60, 60}, {600, 300}, {899, 60}};
  for (auto [elapsed, expected] : cases) {
    SC_ASSERT_EQ(live::wrapper::echo_fire::clamp_short_pulse(window - elapsed), expected);
  }
}

SELFCHECK(kGroup, select_pulse_period_uses_override_when_set) {
  auto state = test_state("t", 120);
  SC_ASSERT_EQ(select_pulse_period(state), 120u);
  // Checks that the override is consumed, not just read.
  SC_ASSERT(!state.pulse_override.has_value());
}

SELFCHECK(kGroup, select_pulse_period_uses_period_when_no_override) {
  auto state = test_state("t", std::nullopt);
  SC_ASSERT_EQ(select_pulse_period(state), 1200u);
  SC_ASSERT(!state.pulse_override.has_value());
}

SELFCHECK(kGroup, select_pulse_period_second_call_reverts_to_period) {
  auto state = test_state("t", 120);
  SC_ASSERT_EQ(select_pulse_period(state), 120u);
  // The override serves one pulse only, and every later call falls back to period.
  SC_ASSERT_EQ(select_pulse_period(state), 1200u);
  SC_ASSERT_EQ(select_pulse_period(state), 1200u);
}

}  // namespace

}  // namespace wrapper_checks
