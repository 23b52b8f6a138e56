#include "vrel/cleanup.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/text.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"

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

// What the cleanup does to a perch, taken from the one text that matched.
struct Matched {
  std::optional<PerchState> state;  // none when the text does not parse
  std::optional<common::types::InfoJson> record;
};

Matched matched_from(std::string_view text) {
  Matched matched;
  if (auto record = common::types::InfoJson::from_json(text)) {
    matched.state = record->state;
    matched.record = std::move(*record);
  }
  return matched;
}

// Whether the perch's entry in the vrelery directory is itself a link.
bool is_link(const fs::path& perch) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(perch, ec));
}

// Removes the perch directory whose record's writers are held off through
// `sibling`: every entry but that sibling, then the sibling, then the
// directory. A writer that comes after the sibling went makes a sibling of
// its own, uncontended; it then finds the directory gone, or its record
// keeps the directory from going. A link in the perch's place goes itself,
// its target stays. Failures are ignored.
void remove_perch(const fs::path& perch, const fs::path& sibling) {
  std::error_code ec;
  if (is_link(perch)) {
    fs::remove(perch, ec);
    return;
  }
  for (fs::directory_iterator it(perch, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != sibling) {
      std::error_code entry_ec;
      fs::remove_all(it->path(), entry_ec);
    }
  }
  fs::remove(sibling, ec);
  fs::remove(perch, ec);
}

// What became of a matched perch.
enum class Outcome {
  Cleaned,
  LeftAlone,    // the record no longer gives the perch to the session
  WriterBusy,   // a writer of the record kept its turn past the cleanup's wait
};

// Holds off the writers of the perch's record, waiting until `deadline` at
// most for one in its turn; once it has passed, the lock is tried once
// without a wait. A perch that is a link holds nothing: the lock's sibling
// would be made in the directory the link names, which is not the system's.
platform::IoResult<std::optional<platform::replace::WriterLock>> hold_writers(
    const fs::path& perch, std::chrono::steady_clock::time_point deadline) {
  if (is_link(perch)) {
    return std::nullopt;
  }
  return common::vrelery::lock_atomic_writes(perch / "info.json", deadline);
}

// Ends the perch's process, then removes or soft-stops the perch, while the
// record, read again, still gives the perch to the session. The writers of
// the record wait from that read through the removal or soft stop, so
// another session's record write lands wholly before it (and the perch is
// left alone) or wholly after (into a perch made afresh, or failing with the
// directory gone). A writer that keeps its turn past `writers_deadline`
// leaves the perch as it is; where the lock cannot be had otherwise, the
// cleanup goes on without it.
Outcome clean_perch(const fs::path& perch, const Matched& matched, std::string_view session_id,
                    const EndProcess& end_process, std::chrono::steady_clock::time_point writers_deadline) {
  const fs::path info = perch / "info.json";
  const auto writers_held = hold_writers(perch, writers_deadline);
  if (!writers_held && writers_held.error().os_error == ETIMEDOUT) {
    return Outcome::WriterBusy;
  }
  if (!still_matches(perch, session_id)) {
    return Outcome::LeftAlone;
  }
  // A stale record may name a pid now reused by this very process, or by
  // one started since.
  if (matched.record) {
    if (auto pid = common::vrelery::perch_process(*matched.record)) {
      end_process(*pid);
    }
  }
  if (!matched.state || *matched.state == PerchState::Working) {
    remove_perch(perch, common::vrelery::atomic_temp_sibling(info));
  } else {
    common::vrelery::soft_stop_perch(perch);
  }
  return Outcome::Cleaned;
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
  // One bound for the waits of the whole cleanup, however many perches have
  // a writer in its turn.
  const auto writers_deadline = std::chrono::steady_clock::now() + kWriterWait;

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
    switch (clean_perch(perch, matched, id, end_process, writers_deadline)) {
      case Outcome::Cleaned:
        print_status_line("\u2716", fmt::format("CLEANED:{} (session cleanup)", name));
        break;
      case Outcome::LeftAlone:
        break;
      case Outcome::WriterBusy:
        platform::console::err(
            fmt::format("[cleanup] {} left for a later cleanup: its record is being written\n", name));
        break;
    }
  }
}

}  // namespace vrel::cleanup
