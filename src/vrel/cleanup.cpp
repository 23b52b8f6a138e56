#include "vrel/cleanup.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "common/text.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace vrel::cleanup {

namespace fs = std::filesystem;
using common::types::PerchState;

namespace {

// The record belongs to the session when its raw text holds the compact
// "session_id":"<id>" pair.
bool matches_session(std::string_view record_text, std::string_view session_id) {
  const std::string needle = fmt::format("\"session_id\":\"{}\"", session_id);
  return record_text.find(needle) != std::string_view::npos;
}

// The perch's record, read again, still belongs to the session: another
// session may have taken the perch over since it was matched.
bool still_matches(const fs::path& perch, std::string_view session_id) {
  auto text = common::vrelery::read_record_text(perch / "info.json");
  return text && matches_session(*text, session_id);
}

// Whether `pid` names a process that started after the record was written,
// so not the perch's (pids are reused). The record names whole seconds, so
// only a start after the end of its second counts. False when either time
// cannot be read.
bool started_after_record(std::uint32_t pid, std::string_view started) {
  const auto written = common::time::parse_stamp(started);
  const auto process_start = platform::process::start_time_ms(pid);
  return written && process_start && *process_start >= (*written + 1) * 1000;
}

// What the cleanup does to a perch, taken from the one text that matched.
struct Matched {
  std::optional<PerchState> state;  // none when the text does not parse
  std::optional<std::uint32_t> pid;
  std::string started;
};

Matched matched_from(std::string_view text) {
  Matched matched;
  if (auto record = common::types::InfoJson::from_json(text)) {
    matched.state = record->state;
    if (const auto* pid = std::get_if<std::uint32_t>(&record->pid)) {
      matched.pid = *pid;
    }
    matched.started = std::move(record->started);
  }
  return matched;
}

// Ends the perch's process, then removes or soft-stops the perch; each step
// only while the record still matches the session. False when the perch
// was left alone.
bool clean_perch(const fs::path& perch, const Matched& matched, std::string_view session_id,
                 const EndProcess& end_process) {
  // A stale record may name a pid now reused by this very process, or by
  // one started since.
  if (matched.pid && *matched.pid != platform::process::current_pid() &&
      !started_after_record(*matched.pid, matched.started)) {
    if (!still_matches(perch, session_id)) {
      return false;
    }
    end_process(*matched.pid);
  }
  if (!still_matches(perch, session_id)) {
    return false;
  }
  if (!matched.state || *matched.state == PerchState::Working) {
    std::error_code ec;
    fs::remove_all(perch, ec);
  } else {
    common::vrelery::soft_stop_perch(perch);
  }
  return true;
}

}  // namespace

void print_status_line(std::string_view icon, std::string_view text) {
  platform::console::err(fmt::format("\x1b[36m{} {}\x1b[0m\n", icon, text));
}

void cleanup_session(std::optional<std::string_view> session_id) {
  cleanup_session(session_id, common::vrelery::kill_process);
}

void cleanup_session(std::optional<std::string_view> session_id, const EndProcess& end_process) {
  std::string id;
  if (session_id) {
    id = *session_id;
  } else if (auto from_env = platform::env::get("VREL_SESSION_ID")) {
    id = *from_env;
  } else {
    id = common::vrelery::generate_session_id();
  }

  common::vrelery::clear_session_cache();

  std::error_code ec;
  fs::directory_iterator it(common::vrelery::vrelery_dir(), ec);
  if (ec) {
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      break;
    }
    const fs::path perch = it->path();
    std::error_code type_ec;
    if (!fs::is_directory(perch, type_ec)) {
      continue;
    }
    auto text = common::vrelery::read_record_text(perch / "info.json");
    if (!text || !matches_session(*text, id)) {
      continue;
    }
    const std::string name = common::text::path_text(perch.filename());
    const Matched matched = matched_from(*text);
    if (matched.state == PerchState::Psyche) {
      continue;
    }
    if (clean_perch(perch, matched, id, end_process)) {
      print_status_line("\u2716", fmt::format("CLEANED:{} (session cleanup)", name));
    }
  }
}

}  // namespace vrel::cleanup
