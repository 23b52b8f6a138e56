/*
 * Sends an agent's commune text to its "<id>-psyche" perch. commune_result checks the body and the
 * id before touching any perch, time-stamps the trimmed body, then delivers it live or spools it.
 * Only after either path does it bump the agent's commune cursor and history entry; a psyche with
 * no perch returns "NO_PERCH:" with nothing bumped.
 */
#include "live/commune.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/agent_ids.hpp"
#include "common/deliver.hpp"
#include "common/id_validate.hpp"
#include "common/protocol.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"

namespace live::commune {

namespace {

// An error from exists reads as absent, so a ready file that cannot be checked sends the text away
// from the live path.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::expected<CommuneOutcome, std::string> commune_result(std::string_view self_id,
                                                          std::string_view body) {
  // The wire and the spool carry UTF-8 alone: such a body would be dropped.
  if (auto bad = common::protocol::utf8_error(body)) {
    return std::unexpected(fmt::format("commune body is not valid UTF-8: {}", *bad));
  }
  const std::string_view trimmed = common::text::trim(body);
  if (trimmed.empty()) {
    return std::unexpected(std::string("empty commune body"));
  }
  if (auto valid = common::id_validate::validate_agent_id(self_id); !valid) {
    return std::unexpected(valid.error().display());
  }
  // For the id "ab" the perch is "ab-psyche".
  const std::string psyche = fmt::format("{}-psyche", self_id);
  const std::string text =
      fmt::format("COMMUNE ({}): {}", common::time::current_pt_timestamp(), trimmed);

  bool live = false;
  if (path_exists(common::vrelery::ready_file(psyche)) &&
      common::vrelery::is_perch_online_or_parent(psyche)) {
    try {
      common::deliver::deliver_no_reply(psyche, text);
    } catch (...) {
      // A failed live hand-off never ends the commune.
    }
    // Set even when delivery threw, so the outcome tells the path taken, not whether the text
    // arrived.
    live = true;
  } else if (common::vrelery::perch_info_exists(psyche)) {
    (void)common::spool::spool_message(psyche, "", text, common::vrelery::vrelery_dir());
  } else {
    return std::unexpected(
        fmt::format("NO_PERCH:{} has no perch (start a live session first)", psyche));
  }
  // Reached by the live and spool paths alone; every refusal returned before any bump.
  common::vrelery::bump_commune_cursor(self_id);
  common::agent_ids::bump(self_id, common::agent_ids::AgentEvent::Commune);
  return CommuneOutcome{psyche, live};
}

}  // namespace live::commune
