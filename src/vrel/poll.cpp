/*
 * Rules for the poll loop: a hand-off child is recognised by an environment variable, one wait
 * ends at whichever comes first of the timeout and the next pending pulse, and a fresh poll run
 * gets an argument list that puts psyche before live.
 */
#include "vrel/poll.hpp"

#include <algorithm>

#include "common/handoff.hpp"
#include "platform/env.hpp"
#include "vrel/new_alarm.hpp"

namespace vrel::poll {

// Only whether get yields a value counts; the value itself, even an empty one, is ignored.
bool is_handoff_child() { return platform::env::get(common::handoff::HANDOFF_CHILD_ENV).has_value(); }

std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t timeout_ms,
                                                            std::optional<std::int64_t> next_epoch) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  // A timeout beyond what the clock can hold waits as long as it can.
  const auto headroom = duration_cast<milliseconds>(steady_clock::time_point::max() - now).count();
  // A timeout of UINT64_MAX is cut to the remaining headroom, so adding it to now cannot overflow.
  const std::uint64_t limit_ms = std::min<std::uint64_t>(timeout_ms, static_cast<std::uint64_t>(headroom));
  if (next_epoch) {
    const std::int64_t now_secs = new_alarm::now_secs();
    // A pulse that is already due gives a wait of 0, so the deadline is now.
    const std::uint64_t wait_s = *next_epoch > now_secs ? static_cast<std::uint64_t>(*next_epoch - now_secs) : 0;
    // The pulse wins only when strictly earlier than the base.
    if (wait_s < limit_ms / 1000 + 1 && wait_s * 1000 < limit_ms) {
      return now + seconds(wait_s);
    }
  }
  return now + milliseconds(limit_ms);
}

std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche) {
  // psyche is tested first, so it wins when both flags are set.
  std::vector<std::string> argv = {"poll", std::string(id), "listen"};
  if (psyche) {
    argv.emplace_back("--psyche");
  } else if (live) {
    argv.emplace_back("--live");
  }
  return argv;
}

}  // namespace vrel::poll
