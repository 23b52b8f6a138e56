/*
 * Builds the JSON specs the agent picker prints. emit_picker reads the project's agent history,
 * keeps ids whose perch is not online, sorts them newest first and chooses by count: none gives
 * the starter prompt, one gives "auto", more give "pick". The question specs share one shape
 * (kind, header, question, at most three options, and a body listing every entry), built by
 * question_spec from option and list_line. emit_resolve instead validates a typed name and scans
 * every perch recorded for it to report liveness and other repositories.
 */
#include "live/pick_spec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/agent_ids.hpp"
#include "common/id_validate.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"

namespace live::pick_spec {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "Agent";
// Only the first kOptionCount entries become options; every entry still gets a body line, so with
// more than three the body lists more than the options.
constexpr std::size_t kOptionCount = 3;
constexpr std::size_t kMaxPrefixLength = 52;

// "- {label} — {description}"
std::string list_line(std::string_view label, std::string_view description) {
  return fmt::format("- {} \u2014 {}", label, description);
}

Json option(std::string_view label, std::string_view description) {
  Json out = Json::object();
  out["label"] = label;
  out["description"] = description;
  return out;
}

Json question_spec(std::string_view kind, std::string_view question, Json options,
                   std::string body_addendum) {
  Json spec = Json::object();
  spec["kind"] = kind;
  spec["header"] = kHeader;
  spec["question"] = question;
  spec["options"] = std::move(options);
  spec["body_addendum"] = std::move(body_addendum);
  return spec;
}

// The path in its canonical form when that can be obtained, else as given.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  // canonical fails on a path that does not exist or cannot be resolved; the given path then
  // stands, so comparisons still run.
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

void append_once(Json& list, const std::string& text) {
  // Compares against a Json string built from text, so a repository name already listed is not
  // added twice.
  if (std::find(list.begin(), list.end(), Json(text)) == list.end()) {
    list.push_back(text);
  }
}

}  // namespace

Json build_pick_spec(const std::optional<std::string>& resolve) {
  return resolve ? emit_resolve(*resolve) : emit_picker();
}

Json emit_picker() {
  auto history = common::agent_ids::read_project_ids();
  const std::int64_t now = common::vrelery::unix_now_secs();
  std::vector<Candidate> candidates;
  for (const auto& entry : history.ids) {
    if (!common::vrelery::is_perch_online(entry.id)) {
      // A last_active stamp that does not parse becomes 0, which sorts that agent after every
      // agent with a later time.
      candidates.push_back({entry.id, common::agent_ids::iso_to_epoch(entry.last_active)});
    }
  }
  // Newest first; equal times by id, byte by byte.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.last_active != b.last_active) {
                       return a.last_active > b.last_active;
                     }
                     // Ties go by id: two agents both at 0, "beta" and "alpha", come out "alpha",
                     // "beta".
                     return a.id < b.id;
                   });
  if (candidates.empty()) {
    return emit_prompt_new();
  }
  if (candidates.size() == 1) {
    return emit_auto(candidates.front().id);
  }
  return emit_pick(candidates, now);
}

Json emit_auto(std::string_view id) {
  Json spec = Json::object();
  spec["kind"] = "auto";
  spec["id"] = id;
  return spec;
}

Json emit_pick(const std::vector<Candidate>& candidates, std::int64_t now) {
  Json options = Json::array();
  std::vector<std::string> lines;
  for (const auto& candidate : candidates) {
    // now is taken once in emit_picker, so every age in one spec is relative to the same moment.
    auto age = common::time::relative_time(candidate.last_active, now);
    if (options.size() < kOptionCount) {
      options.push_back(option(candidate.id, age));
    }
    lines.push_back(list_line(candidate.id, age));
  }
  return question_spec(
      "pick", "Which agent to launch?", std::move(options),
      fmt::format("All known agents in this repo:\n{}\n\n(Or type a different name as 'Other'.)",
                  fmt::join(lines, "\n")));
}

Json emit_prompt_new() {
  // With no prefix the bare starter ids are the labels; in a directory named "repo" the first
  // label is "repo-bug-handler".
  const auto prefix = repo_prefix();
  Json options = Json::array();
  std::vector<std::string> lines;
  for (const auto& starter : STARTER_POOL) {
    auto label = starter_label(prefix, starter.id);
    if (options.size() < kOptionCount) {
      options.push_back(option(label, starter.description));
    }
    lines.push_back(list_line(label, starter.description));
  }
  return question_spec(
      "prompt-new", "No agents in this repo's history yet. Pick a starter or type your own.",
      std::move(options),
      fmt::format("No agents in this repo's history yet. Pick a starter or type your own short "
                  "single-word ID.\n\nFull starter pool:\n{}\n\n(Or type any other ID \u2014 must "
                  "match [A-Za-z0-9_-]{{1,64}}.)",
                  fmt::join(lines, "\n")));
}

Json emit_resolve(std::string_view name) {
  Json spec = Json::object();
  spec["kind"] = "resolve";
  spec["name"] = name;
  // An invalid name returns at once with the error and all three report fields at their empty
  // values; no history or perch is read for it.
  if (auto valid = common::id_validate::validate_agent_id(name); !valid) {
    spec["error"] = "invalid id: " + valid.error().display();
    spec["in_this_repo_history"] = false;
    spec["live"] = false;
    spec["other_repos"] = Json::array();
    return spec;
  }

  const auto history = common::agent_ids::read_project_ids();
  const bool in_history = std::any_of(history.ids.begin(), history.ids.end(),
                                      [&](const auto& entry) { return entry.id == name; });
  bool live = false;
  Json other_repos = Json::array();

  auto cwd = platform::env::current_dir();
  const fs::path here = canonical_or_same(cwd ? *cwd : fs::path());
  for (const auto& [perch_id, record] : common::vrelery::enumerate_perches()) {
    // Worker perches and perches of other ids are skipped; any one online perch of this name makes
    // live true.
    if (common::vrelery::is_worker_perch(perch_id) || record.vrel_id != name) {
      continue;
    }
    const bool online = common::vrelery::is_perch_online(perch_id);
    live = live || online;
    if (record.cwd) {
      // Both sides are canonicalised before comparing, so a perch recorded with another spelling
      // of this directory is not reported as another repository.
      if (!common::paths::same_components(canonical_or_same(fs::path(*record.cwd)), here)) {
        if (auto final_name = common::paths::final_name(fs::path(*record.cwd))) {
          append_once(other_repos, *final_name);
        }
      }
    } else if (!in_history) {
      append_once(other_repos, "<unknown>");
    }
  }

  spec["in_this_repo_history"] = in_history;
  spec["live"] = live;
  spec["other_repos"] = std::move(other_repos);
  return spec;
}

std::optional<std::string> repo_prefix() {
  auto cwd = platform::env::current_dir();
  if (!cwd) {
    return std::nullopt;
  }
  auto final_name = common::paths::final_name(*cwd);
  // A final name that is not UTF-8 gives no prefix at all rather than a filtered one.
  if (!final_name || !common::text::is_valid_utf8(*final_name)) {
    return std::nullopt;
  }
  return sanitize_repo_prefix(*final_name);
}

std::optional<std::string> sanitize_repo_prefix(std::string_view base_name) {
  std::string kept;
  // Every byte of a non-ASCII character is >= 0x80 and falls out here.
  for (char c : base_name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '-') {
      kept.push_back(c);
    }
  }
  if (kept.empty()) {
    return std::nullopt;
  }
  // The cut comes after filtering, so 52 counts kept bytes: 60 'a's give 52.
  kept.resize(std::min(kept.size(), kMaxPrefixLength));
  return kept;
}

std::string starter_label(const std::optional<std::string>& prefix, std::string_view starter_id) {
  return prefix ? fmt::format("{}-{}", *prefix, starter_id) : std::string(starter_id);
}

}  // namespace live::pick_spec
