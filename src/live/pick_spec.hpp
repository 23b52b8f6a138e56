// The agent picker behind `live pick-spec`: from this repository's agent
// history (the current directory's .claude/LIVE_AGENT_IDS.json) it names the
// one agent that is not running ("auto"), offers several ("pick") or offers
// starter agents ("prompt-new"); given a name it reports what the history and
// the perches know of it ("resolve"). It only reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace live::pick_spec {

using Json = common::json::Json;

// An agent the no-argument path may offer.
struct Candidate {
  std::string id;
  std::int64_t last_active = 0;  // unix seconds; 0 when the stamp does not parse
};

struct Starter {
  std::string_view id;
  std::string_view description;
};

// The starter agents offered when there is no candidate, in table order.
inline constexpr std::array<Starter, 10> STARTER_POOL = {{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

// emit_resolve of the name when there is one, else emit_picker. Never fails.
Json build_pick_spec(const std::optional<std::string>& resolve);

// "auto", "pick" or "prompt-new" from the history's agents that are not online.
Json emit_picker();
Json emit_auto(std::string_view id);
// `candidates` in the order to show (newest first); times told relative to `now`.
Json emit_pick(const std::vector<Candidate>& candidates, std::int64_t now);
Json emit_prompt_new();

// The "resolve" spec of a name the user typed.
Json emit_resolve(std::string_view name);

// sanitize_repo_prefix of the current directory's final name component.
std::optional<std::string> repo_prefix();
// The ASCII letters, digits, '_' and '-' of the name, at most 52 of them;
// nothing when none is left.
std::optional<std::string> sanitize_repo_prefix(std::string_view base_name);
// "{prefix}-{starter_id}", or the bare starter id without a prefix.
std::string starter_label(const std::optional<std::string>& prefix, std::string_view starter_id);

}  // namespace live::pick_spec
