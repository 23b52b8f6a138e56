#include "vrel/cleanup.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "common/text.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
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

void clean_perch(const fs::path& perch, std::optional<PerchState> state,
                 const EndProcess& end_process) {
  // A stale record may name a pid now reused by this very process.
  if (auto pid = common::vrelery::read_info_pid(perch);
      pid && *pid != platform::process::current_pid()) {
    end_process(*pid);
  }
  if (!state || *state == PerchState::Working) {
    std::error_code ec;
    fs::remove_all(perch, ec);
  } else {
    common::vrelery::soft_stop_perch(perch);
  }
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
    auto text = platform::files::read_text(perch / "info.json");
    if (!text || !matches_session(*text, id)) {
      continue;
    }
    const std::string name = common::text::path_text(perch.filename());
    std::optional<PerchState> state;
    if (auto record = common::types::InfoJson::from_json(*text)) {
      state = record->state;
    }
    if (state == PerchState::Psyche) {
      continue;
    }
    clean_perch(perch, state, end_process);
    print_status_line("\u2716", fmt::format("CLEANED:{} (session cleanup)", name));
  }
}

}  // namespace vrel::cleanup
