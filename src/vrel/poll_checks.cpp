/*
 * Self-checks for the poll rules: the argument list for each flag combination, including that none
 * of them contains --setup and that psyche wins over live, the name of the hand-off variable, and
 * compute_loop_deadline measured against a clock read taken just after each call, within a
 * tolerance in milliseconds.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/handoff.hpp"
#include "selfcheck/check.hpp"
#include "vrel/new_alarm.hpp"
#include "vrel/poll.hpp"

namespace poll_checks {

namespace {

using namespace vrel::poll;
constexpr const char* kGroup = "vrel::poll::tests";

using Argv = std::vector<std::string>;

// An argument list compared in a check, shown as ["poll", "id"].
struct ArgvList {
  Argv items;
  bool operator==(const ArgvList&) const = default;
};

std::string debug_text(const Argv& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    out += (i ? ", " : "") + common::text::quoted(argv[i]);
  }
  return out + "]";
}

std::string debug_text(const ArgvList& list) { return debug_text(list.items); }

bool contains(const Argv& argv, std::string_view item) { return std::ranges::find(argv, item) != argv.end(); }

SELFCHECK(kGroup, argv_rewrite_live_path) {
  SC_ASSERT_EQ(ArgvList{argv_rewrite("shiptora", true, false)}, (ArgvList{{"poll", "shiptora", "listen", "--live"}}));
}

SELFCHECK(kGroup, argv_rewrite_psyche_path) {
  SC_ASSERT_EQ(ArgvList{argv_rewrite("shiptora-psyche", false, true)},
               (ArgvList{{"poll", "shiptora-psyche", "listen", "--psyche"}}));
}

SELFCHECK(kGroup, argv_rewrite_plain_listener) {
  SC_ASSERT_EQ(ArgvList{argv_rewrite("scratch", false, false)}, (ArgvList{{"poll", "scratch", "listen"}}));
}

// Every flag combination is tried, and none may produce the --setup argument.
SELFCHECK(kGroup, argv_rewrite_never_includes_setup) {
  for (auto [live, psyche] : {std::pair{true, false}, std::pair{false, true}, std::pair{false, false}}) {
    Argv argv = argv_rewrite("id", live, psyche);
    SC_ASSERT_MSG(!contains(argv, "--setup"), "argv must not contain --setup: {}", debug_text(argv));
  }
}

// With both flags set, only --psyche is added.
SELFCHECK(kGroup, argv_rewrite_psyche_wins_when_both_flags_set) {
  Argv argv = argv_rewrite("weird", true, true);
  SC_ASSERT_MSG(contains(argv, "--psyche"), R"(assertion failed: argv.contains(&"--psyche".to_string()))");
  SC_ASSERT_MSG(!contains(argv, "--live"), R"(assertion failed: !argv.contains(&"--live".to_string()))");
}

// Only the variable's name is checked; the call's answer depends on the environment of the run and
// is thrown away.
SELFCHECK(kGroup, is_handoff_child_reads_env_var) {
  SC_ASSERT_EQ(common::handoff::HANDOFF_CHILD_ENV, "VREL_HANDOFF_CHILD");
  (void)is_handoff_child();
}

// |deadline - (now + expected)| in whole milliseconds, now read right after the call.
std::int64_t drift_ms(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds expected) {
  auto target = std::chrono::steady_clock::now() + expected;
  auto diff = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - target).count();
  return diff < 0 ? -diff : diff;
}

SELFCHECK(kGroup, compute_loop_deadline_caps_by_next_epoch) {
  using std::chrono::milliseconds;
  // The pulse is 2 s away and the base only 500 ms, so the base is the deadline.
  auto short_base = compute_loop_deadline(500, vrel::new_alarm::now_secs() + 2);
  auto drift = drift_ms(short_base, milliseconds(500));
  SC_ASSERT_MSG(drift < 200, "short base should win: drift={}ms", drift);

  // A pulse due now gives a wait of 0 and beats the 5 s base; the looser 500 ms tolerance covers a
  // second that ticks between the two clock reads.
  auto pulse_now = compute_loop_deadline(5000, vrel::new_alarm::now_secs());
  drift = drift_ms(pulse_now, milliseconds(0));
  SC_ASSERT_MSG(drift < 500, "epoch-now should beat 5s base: drift={}ms", drift);

  // With no pulse, the deadline is the 1000 ms base.
  auto no_pulse = compute_loop_deadline(1000, std::nullopt);
  drift = drift_ms(no_pulse, milliseconds(1000));
  SC_ASSERT_MSG(drift < 200, "no-pulse case should use base: drift={}ms", drift);
}

}  // namespace

}  // namespace poll_checks
