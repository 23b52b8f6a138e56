/*
 * Drops the empty .more-done marker into a perch's psyche perch, testing each condition in turn
 * and returning quietly at the first that fails.
 */
#include "vrel/hook_idle.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"

namespace vrel::hook_idle {

namespace fs = std::filesystem;

void write_more_done_sentinel(std::string_view perch_id) {
  // Checked before any path is built from the id.
  if (!common::id_validate::is_plain_component(perch_id)) {
    return;
  }
  if (auto guard = platform::env::get("VREL_ECHO_COMMUNE"); guard && !guard->empty()) {
    return;
  }
  auto record = common::vrelery::read_record(common::vrelery::info_json_path(perch_id));
  if (!record || record->state != common::types::PerchState::Live || record->session_id.empty()) {
    return;
  }
  const std::string psyche = std::string(perch_id) + "-psyche";
  std::error_code ec;
  // The error_code overload makes a ready file that cannot be checked count as absent instead of
  // throwing.
  if (!fs::exists(common::vrelery::ready_file(psyche), ec)) {
    return;
  }
  common::vrelery::write_marker(common::vrelery::perch_dir(psyche) / ".more-done");
}

}  // namespace vrel::hook_idle
