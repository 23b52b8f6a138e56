#include "common/agent_ids.hpp"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/file_times.hpp"
#include "platform/files.hpp"

namespace common::agent_ids {

namespace {

constexpr std::string_view kEpochStamp = "1970-01-01T00:00:00Z";

AgentIdsState empty_history() { return AgentIdsState{}; }

}  // namespace

bool sets_last_used(AgentEvent event) {
  return event == AgentEvent::Start || event == AgentEvent::Revive;
}

fs::path project_agent_ids_path() { return fs::path(".claude/LIVE_AGENT_IDS.json"); }

namespace {

// Whether a history file's bytes can be read as its text: bytes that are not
// UTF-8 make the file unreadable.
bool readable(std::string_view bytes) { return text::is_valid_utf8(bytes); }

// The history that the bytes of the file at `path` hold; unreadable bytes
// hold none.
AgentIdsState history_in(const fs::path& path, std::string_view bytes) {
  if (!readable(bytes)) {
    return empty_history();
  }
  auto parsed = json::parse(bytes);
  if (!parsed) {
    platform::console::err(fmt::format("[agent_ids] malformed JSON at {}: {} \u2014 treating as empty\n",
                                       text::path_text(path), parsed.error()));
    return empty_history();
  }
  const json::Json& doc = parsed->value;

  AgentIdsState state;
  state.version = 1;
  if (!doc.is_object()) {
    return state;
  }
  if (auto it = doc.find("version"); it != doc.end()) {
    state.version = json::as_u32(*it).value_or(1);
  }
  if (auto it = doc.find("last_used"); it != doc.end() && it->is_string()) {
    state.last_used = it->get<std::string>();
  }
  const std::string backfill = file_mtime_iso(path);
  auto ids = doc.find("ids");
  if (ids == doc.end() || !ids->is_array()) {
    return state;
  }
  for (const auto& element : *ids) {
    if (element.is_string()) {
      state.ids.push_back({element.get<std::string>(), backfill});
    } else if (element.is_object()) {
      auto id = element.find("id");
      if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
        continue;
      }
      AgentEntry entry{id->get<std::string>(), backfill};
      if (auto active = element.find("last_active");
          active != element.end() && active->is_string() &&
          !active->get_ref<const std::string&>().empty()) {
        entry.last_active = active->get<std::string>();
      }
      state.ids.push_back(std::move(entry));
    }
  }
  return state;
}

}  // namespace

AgentIdsState read_from(const fs::path& path) {
  auto bytes =
      platform::files::read_regular(path, kHistoryMaxBytes, platform::files::FinalLink::Follow);
  return bytes ? history_in(path, *bytes) : empty_history();
}

std::string to_text(const AgentIdsState& state) {
  json::Json ids = json::Json::array();
  for (const auto& entry : state.ids) {
    json::Json item = json::Json::object();
    item["id"] = entry.id;
    item["last_active"] = entry.last_active;
    ids.push_back(std::move(item));
  }
  json::Json doc = json::Json::object();
  doc["version"] = 2;
  doc["ids"] = std::move(ids);
  doc["last_used"] = state.last_used;
  return json::pretty(doc);
}

namespace {

// Creates the directory the file lies in, when the path names one.
platform::IoResult<void> create_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(
          platform::IoError::from_error_code(ec, "create directory " + text::path_text(parent)));
    }
  }
  return {};
}

// Refreshes or appends the entry of `id` and sets last_used for the events
// that choose an agent.
void bump_state(AgentIdsState& state, std::string_view id, AgentEvent event) {
  const std::string now = current_iso_utc();
  bool found = false;
  for (auto& entry : state.ids) {
    if (entry.id == id) {
      entry.last_active = now;
      found = true;
      break;
    }
  }
  if (!found) {
    state.ids.push_back({std::string(id), now});
  }
  if (sets_last_used(event)) {
    state.last_used = std::string(id);
  }
  state.version = 2;
}

}  // namespace

platform::IoResult<void> write_to(const fs::path& path, const AgentIdsState& state) {
  VREL_TRY(create_parent(path));
  return vrelery::atomic_write_string(path, to_text(state));
}

void bump_at(const fs::path& path, std::string_view id, AgentEvent event) {
  if (!create_parent(path)) {
    return;
  }
  // Read and written in the file's turn, so that concurrent bumps add up; a
  // file that cannot be read, or whose bytes are unreadable, is left as it is.
  (void)vrelery::atomic_update_string(
      path, kHistoryMaxBytes, platform::files::FinalLink::Follow,
      [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        if (current && !readable(*current)) {
          return std::nullopt;
        }
        AgentIdsState state = current ? history_in(path, *current) : empty_history();
        bump_state(state, id, event);
        return to_text(state);
      });
}

void bump(std::string_view id, AgentEvent event) { bump_at(project_agent_ids_path(), id, event); }

AgentIdsState read_project_ids() { return read_from(project_agent_ids_path()); }

std::string file_mtime_iso(const fs::path& path) {
  // In whole seconds throughout: a time in nanoseconds overflows past 2262.
  auto written = platform::file_times::modified_seconds(path);
  return written ? iso_utc_at(*written) : std::string(kEpochStamp);
}

std::string current_iso_utc() { return iso_utc_at(time::unix_now()); }

std::string iso_utc_at(std::int64_t epoch) {
  using namespace std::chrono;
  // 9999-12-31T23:59:59Z, the last second four year digits can hold.
  constexpr std::int64_t kLast = 253402300799;
  if (epoch <= 0) {
    return std::string(kEpochStamp);
  }
  if (epoch > kLast) {
    epoch = kLast;
  }
  const sys_seconds at{seconds{epoch}};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

std::int64_t iso_to_epoch(std::string_view text) {
  auto parsed = time::parse_rfc3339(text);
  return parsed ? parsed->epoch : 0;
}

}  // namespace common::agent_ids
