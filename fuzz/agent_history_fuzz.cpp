// The agent history reader: any file content reads (never fails), every entry
// it yields is usable, and a written history reads back as itself.
#include <filesystem>
#include <fstream>
#include <string>

#include "common/agent_ids.hpp"
#include "common/json.hpp"
#include "fuzz_target.hpp"

namespace agent_history_fuzz {

namespace fs = std::filesystem;

VREL_FUZZ_TARGET(agent_history) {
  namespace ai = common::agent_ids;
  const fs::path file = fuzz::scratch_dir() / "LIVE_AGENT_IDS.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  const ai::AgentIdsState state = ai::read_from(file);
  const std::string backfill = ai::file_mtime_iso(file);
  for (const auto& entry : state.ids) {
    fuzz::expect(!entry.last_active.empty(), "an entry without a time");
    fuzz::expect(entry.id.empty() ? entry.last_active == backfill : true,
                 "an entry with an empty id that is not a bare text");
  }
  const auto parsed = common::json::parse(input);
  if (!parsed) {
    fuzz::expect(state == ai::AgentIdsState{}, "a text that is no JSON does not read as the empty history");
  } else if (!parsed->value.is_object()) {
    fuzz::expect(state.ids.empty() && state.last_used.empty() && state.version == 1,
                 "a document that is no object does not read as version 1 without entries");
  }

  // Written and read again: the same entries and last-used id, version 2.
  // An entry with an empty id (a bare "" in the file) is written as an
  // object, which the reader passes over: it does not come back.
  auto usable = state.ids;
  std::erase_if(usable, [](const ai::AgentEntry& entry) { return entry.id.empty(); });
  const fs::path copy = fuzz::scratch_dir() / "written" / "LIVE_AGENT_IDS.json";
  fuzz::expect(ai::write_to(copy, state).has_value(), "cannot write the history");
  const ai::AgentIdsState again = ai::read_from(copy);
  fuzz::expect(again.ids == usable, "the written entries read back otherwise");
  fuzz::expect(again.last_used == state.last_used, "the written last-used id reads back otherwise");
  fuzz::expect(again.version == 2, "a written history is not version 2");
}

}  // namespace agent_history_fuzz
