/*
 * Self-checks of the per-project agent history. Each works on a file inside a fresh ScratchDir, so
 * none touches the project's own .claude directory. The checks drive bump_at, write_to and
 * read_from in sequence and read the result back. They cover which events move last_used (Start
 * and Revive do; Commune, Reattach and EchoCommune do not) and that a bump touches only its own
 * entry. They also cover layout-2 round trips, layout-1 bare ids and entries lacking last_active
 * getting the file's modification time, the empty history for missing or malformed files, and
 * iso_to_epoch.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/agent_ids.hpp"
#include "common/time.hpp"
#include "selfcheck/check.hpp"

namespace agent_ids_checks {

namespace {

namespace fs = std::filesystem;
using namespace common::agent_ids;
constexpr const char* kGroup = "common::agent_ids::tests";

// Returns the first entry with this id in file order, or null. The pointer refers into state.ids,
// so it dies with the state or with any later push_back.
const AgentEntry* find_entry(const AgentIdsState& state, std::string_view id) {
  auto it = std::find_if(state.ids.begin(), state.ids.end(),
                         [&](const AgentEntry& e) { return e.id == id; });
  return it == state.ids.end() ? nullptr : &*it;
}

SELFCHECK(kGroup, bump_new_id_appends_entry) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "agents.json";
  // The file does not exist yet, so bump_at starts from the empty history, appends zorvel with the
  // present stamp, and Start makes it last_used.
  bump_at(path, "zorvel", AgentEvent::Start);
  AgentIdsState state = read_from(path);
  SC_ASSERT_EQ(state.ids.size(), 1u);
  SC_ASSERT_EQ(state.ids[0].id, "zorvel");
  SC_ASSERT_MSG(!state.ids[0].last_active.empty(),
                "assertion failed: !state.ids[0].last_active.is_empty()");
  SC_ASSERT_EQ(state.last_used, "zorvel");
}

SELFCHECK(kGroup, write_to_creates_parent_dir) {
  selfcheck::ScratchDir scratch;
  const fs::path p = scratch.path() / "sub" / "nested" / "agents.json";
  // An empty version-2 state. write_to must create sub/nested before the atomic write can place
  // the file.
  auto written = write_to(p, AgentIdsState{{}, "", 2});
  SC_ASSERT_MSG(written.has_value(), "write_to failed: {}", written ? "" : written.error().message);
  SC_ASSERT_MSG(fs::exists(p), "assertion failed: p.exists()");
}

SELFCHECK(kGroup, bump_start_updates_last_used) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "agents.json";
  bump_at(path, "newbie", AgentEvent::Start);
  SC_ASSERT_EQ(read_from(path).last_used, "newbie");
}

SELFCHECK(kGroup, bump_revive_updates_last_used) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "agents.json";
  bump_at(path, "original", AgentEvent::Start);
  // The second bump reads the first one's history back and adds newer. Because the event is
  // Revive, last_used moves from original to newer.
  bump_at(path, "newer", AgentEvent::Revive);
  SC_ASSERT_EQ_MSG(read_from(path).last_used, "newer", "Revive should also flip last_used");
}

SELFCHECK(kGroup, write_to_then_read_from_roundtrip) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "agents.json";
  // The stamps are already in the written format, so they come back unchanged. read_from keeps a
  // present last_active instead of backfilling it.
  AgentIdsState state{{{"zorvel", "2026-05-10T14:32:00Z"}, {"kembrin", "2026-05-09T09:10:00Z"}},
                      "zorvel",
                      2};
  auto written = write_to(path, state);
  SC_ASSERT_MSG(written.has_value(), "write_to failed: {}", written ? "" : written.error().message);
  AgentIdsState back = read_from(path);
  SC_ASSERT_EQ(back.ids.size(), 2u);
  SC_ASSERT_EQ(back.ids[0].id, "zorvel");
  SC_ASSERT_EQ(back.ids[0].last_active, "2026-05-10T14:32:00Z");
  SC_ASSERT_EQ(back.last_used, "zorvel");
}

SELFCHECK(kGroup, read_from_v2_full_entries_preserved) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "v2.json";
  // A hand-written layout-2 file with its own whitespace, to check reading a file that to_text did
  // not produce.
  selfcheck::write_file(path,
                        "{\"version\":2,\"ids\":[\n"
                        "    {\"id\":\"zorvel\",\"last_active\":\"2026-01-01T00:00:00Z\"}\n"
                        "],\"last_used\":\"zorvel\"}");
  AgentIdsState state = read_from(path);
  SC_ASSERT_EQ(state.version, 2u);
  SC_ASSERT_EQ(state.ids.size(), 1u);
  SC_ASSERT_EQ(state.ids[0].last_active, "2026-01-01T00:00:00Z");
  SC_ASSERT_EQ(state.last_used, "zorvel");
}

SELFCHECK(kGroup, read_from_missing_path_returns_empty) {
  selfcheck::ScratchDir scratch;
  // read_regular fails on a missing path, so read_from returns a default AgentIdsState. Its
  // version is 2, not the 1 assumed for a file that names no version.
  AgentIdsState state = read_from(scratch.path() / "does-not-exist.json");
  SC_ASSERT_EQ(state.version, 2u);
  SC_ASSERT_MSG(state.ids.empty(), "assertion failed: state.ids.is_empty()");
  SC_ASSERT_EQ(state.last_used, "");
}

SELFCHECK(kGroup, iso_to_epoch_unparseable_returns_zero) {
  // Both texts fail time::parse_rfc3339, and 0 is iso_to_epoch's fallback. A real
  // 1970-01-01T00:00:00Z stamp also gives 0, so zero alone cannot tell the two cases apart.
  SC_ASSERT_EQ(iso_to_epoch(""), 0);
  SC_ASSERT_EQ(iso_to_epoch("not-a-timestamp"), 0);
}

SELFCHECK(kGroup, bump_commune_does_not_update_last_used) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "agents.json";
  bump_at(path, "starter", AgentEvent::Start);
  // Commune appends communer with a fresh stamp but leaves last_used as starter, because
  // sets_last_used is true only for Start and Revive.
  bump_at(path, "communer", AgentEvent::Commune);
  AgentIdsState state = read_from(path);
  SC_ASSERT_EQ_MSG(state.last_used, "starter", "Commune must NOT flip last_used (D2)");
  SC_ASSERT_MSG(find_entry(state, "communer") != nullptr,
                "assertion failed: state.ids.iter().any(|e| e.id == \"communer\")");
}

SELFCHECK(kGroup, read_from_malformed_json_returns_empty) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "bad.json";
  // Valid UTF-8 but not JSON: history_in writes one line to stderr and returns the empty history.
  selfcheck::write_file(path, "{not valid json");
  AgentIdsState state = read_from(path);
  SC_ASSERT_MSG(state.ids.empty(), "assertion failed: state.ids.is_empty()");
  SC_ASSERT_EQ(state.last_used, "");
}

SELFCHECK(kGroup, bump_reattach_does_not_update_last_used) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "agents.json";
  bump_at(path, "starter", AgentEvent::Start);
  bump_at(path, "reattacher", AgentEvent::Reattach);
  SC_ASSERT_EQ(read_from(path).last_used, "starter");
}

SELFCHECK(kGroup, read_from_empty_v1_global_returns_empty) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "global.json";
  // With no version key, the read takes version 1. The empty ids array yields no entries, and the
  // empty last_used is kept as it is.
  selfcheck::write_file(path, R"({"ids":[],"last_used":""})");
  AgentIdsState state = read_from(path);
  SC_ASSERT_MSG(state.ids.empty(), "empty ids array tolerated");
  SC_ASSERT_EQ(state.last_used, "");
}

SELFCHECK(kGroup, bump_existing_id_updates_only_that_entry) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "agents.json";
  // The seeded stamps lie years in the past, so the Commune bump's fresh stamp must differ from
  // zorvel's old one. Kembrin's stamp must stay exactly as written.
  AgentIdsState seed{{{"zorvel", "2020-01-01T00:00:00Z"}, {"kembrin", "2020-02-02T00:00:00Z"}},
                     "zorvel",
                     2};
  auto written = write_to(path, seed);
  SC_ASSERT_MSG(written.has_value(), "write_to failed: {}", written ? "" : written.error().message);
  bump_at(path, "zorvel", AgentEvent::Commune);
  AgentIdsState state = read_from(path);
  const AgentEntry* zorvel = find_entry(state, "zorvel");
  const AgentEntry* kembrin = find_entry(state, "kembrin");
  SC_ASSERT(zorvel != nullptr);
  SC_ASSERT(kembrin != nullptr);
  SC_ASSERT_MSG(zorvel->last_active != "2020-01-01T00:00:00Z", "zorvel should be bumped");
  SC_ASSERT_EQ_MSG(kembrin->last_active, "2020-02-02T00:00:00Z", "kembrin untouched");
}

SELFCHECK(kGroup, read_from_v1_bare_strings_backfills_mtime) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "v1.json";
  // Layout 1 lists bare strings. Each becomes an entry whose last_active is the file's
  // modification time from file_mtime_iso, which ends in Z whether the time was read or the epoch
  // fallback was used.
  selfcheck::write_file(path, R"({"ids":["zorvel","kembrin"],"last_used":"zorvel"})");
  AgentIdsState state = read_from(path);
  SC_ASSERT_EQ(state.ids.size(), 2u);
  SC_ASSERT_EQ(state.ids[0].id, "zorvel");
  SC_ASSERT_EQ(state.ids[1].id, "kembrin");
  SC_ASSERT_MSG(!state.ids[0].last_active.empty(), "mtime backfill empty");
  SC_ASSERT_MSG(state.ids[0].last_active.ends_with('Z'),
                "assertion failed: state.ids[0].last_active.ends_with('Z')");
  SC_ASSERT_EQ(state.last_used, "zorvel");
}

SELFCHECK(kGroup, bump_echo_commune_does_not_update_last_used) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "agents.json";
  bump_at(path, "starter", AgentEvent::Start);
  // EchoCommune, like Commune and Reattach, records the agent without moving last_used.
  bump_at(path, "echoer", AgentEvent::EchoCommune);
  SC_ASSERT_EQ(read_from(path).last_used, "starter");
}

SELFCHECK(kGroup, iso_to_epoch_round_trips_with_current_iso_utc) {
  // unix_now and current_iso_utc are read one after the other, and the stamp holds whole seconds.
  // The two readings may straddle a second boundary, which is why a drift of one second is
  // allowed.
  const std::int64_t t = common::time::unix_now();
  const std::int64_t p = iso_to_epoch(current_iso_utc());
  SC_ASSERT_MSG(std::llabs(p - t) <= 1, "round-trip drift: {} vs {}", p, t);
}

SELFCHECK(kGroup, read_from_v2_missing_last_active_backfills_mtime) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "partial.json";
  // An object entry without last_active keeps its id and gets the file's modification time, just
  // as a bare string would.
  selfcheck::write_file(path, R"({"version":2,"ids":[{"id":"zorvel"}],"last_used":""})");
  AgentIdsState state = read_from(path);
  SC_ASSERT_EQ(state.ids.size(), 1u);
  SC_ASSERT_EQ(state.ids[0].id, "zorvel");
  SC_ASSERT_MSG(!state.ids[0].last_active.empty(), "should backfill mtime");
}

}  // namespace

}  // namespace agent_ids_checks
