/*
 * Checks log relocation at agent start, and the live agent id record that a start event writes.
 * The relocation checks work in temporary directories that RelocateDir creates on construction and
 * removes on destruction. The schema check writes into a scratch directory, parses the file back
 * as JSON, and verifies its version, its single id entry and its last_used field.
 */
#include <filesystem>
#include <system_error>

#include "common/agent_ids.hpp"
#include "common/json.hpp"
#include "live/start.hpp"
#include "selfcheck/check.hpp"

namespace start_checks {

namespace {

namespace fs = std::filesystem;
using live::start::relocate_log_file;
constexpr const char* kGroup = "live::start::tests";

// A directory "vrel_test_relocate_{name}-{pid}-{nanos}" under the temporary
// directory, made afresh and removed at the end (failures ignored). The
// unique tail keeps two runs on one machine apart.
class RelocateDir {
 public:
  explicit RelocateDir(std::string_view name)
      : path_(selfcheck::temp_dir() / selfcheck::unique_name("vrel_test_relocate_" + std::string(name))) {
    // Any leftover directory of the same name is removed first so the check starts empty; errors
    // land in ec and are ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
    fs::create_directories(path_, ec);
  }
  ~RelocateDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Copying is deleted so that only one object removes the directory.
  RelocateDir(const RelocateDir&) = delete;
  RelocateDir& operator=(const RelocateDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

SELFCHECK(kGroup, test_relocate_log_file) {
  RelocateDir src("src");
  RelocateDir dst("dst");
  const fs::path log = src.path() / "agent.log";
  selfcheck::write_file(log, "test log content\nline two\n");
  // The source is a plain file, so relocation should copy it and then empty it in place rather
  // than replace it.
  relocate_log_file(log, dst.path(), "agent.log");
  const fs::path copy = dst.path() / "agent.log";
  SC_ASSERT_MSG(fs::exists(copy), "destination file should exist");
  SC_ASSERT_EQ(selfcheck::read_file(copy), "test log content\nline two\n");
  SC_ASSERT_MSG(fs::exists(log), "source file should still exist");
  // Emptied, but still present: the copy did not move the file away.
  SC_ASSERT_EQ(selfcheck::read_file(log), "");
}

SELFCHECK(kGroup, test_relocate_log_file_missing_source) {
  RelocateDir dst("dst_missing");
  // This name has no unique tail, so the check relies on no such file existing in the temporary
  // directory.
  const fs::path missing = selfcheck::temp_dir() / "vrel_test_no_such_file_ever.log";
  relocate_log_file(missing, dst.path(), "missing.log");
  // The destination directory already exists because RelocateDir made it, so only the file inside
  // is checked.
  SC_ASSERT_MSG(!fs::exists(dst.path() / "missing.log"),
                "destination should not be created for missing source");
}

SELFCHECK(kGroup, live_start_writes_v2_schema) {
  using common::agent_ids::AgentEvent;
  selfcheck::ScratchDir scratch;
  const fs::path project_path = scratch.path() / ".claude" / "LIVE_AGENT_IDS.json";
  SC_ASSERT_MSG(!fs::exists(project_path), "assertion failed: !project_path.exists()");
  // The file was absent before this call, so everything checked below comes from this one Start
  // event.
  common::agent_ids::bump_at(project_path, "test-live-start-v2", AgentEvent::Start);

  SC_ASSERT_MSG(fs::exists(project_path), "LIVE_AGENT_IDS.json must be written");
  auto parsed = common::json::parse(selfcheck::read_file(project_path));
  SC_ASSERT_MSG(parsed.has_value(), "file must be valid JSON");
  const auto& doc = parsed->value;
  SC_ASSERT_MSG(doc.is_object() && doc.contains("version") && common::json::as_u64(doc["version"]) == 2u,
                "schema must be v2 after bump");
  SC_ASSERT_MSG(doc.contains("ids") && doc["ids"].is_array(), "ids array required");
  const auto& ids = doc["ids"];
  SC_ASSERT_EQ(ids.size(), 1u);
  const auto& entry = ids[0];
  // A missing or non-string id compares as an empty string, so the check fails with a readable
  // value instead of a JSON access error.
  SC_ASSERT_EQ(entry.is_object() && entry.contains("id") && entry["id"].is_string()
                   ? entry["id"].get<std::string>()
                   : std::string(),
               "test-live-start-v2");
  SC_ASSERT_MSG(entry.contains("last_active") && entry["last_active"].is_string(),
                "last_active must be present");
  const std::string last_active = entry["last_active"].get<std::string>();
  // Only the trailing Z is checked, not the full timestamp format.
  SC_ASSERT_MSG(last_active.ends_with('Z'), "last_active must be ISO-8601 UTC: {}", last_active);
  SC_ASSERT_MSG(doc.contains("last_used") && doc["last_used"] == "test-live-start-v2",
                "Start event must update last_used");
}

}  // namespace

}  // namespace start_checks
