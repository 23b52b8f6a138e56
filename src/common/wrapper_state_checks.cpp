/*
 * Self-checks of the hand-off record, each in its own scratch directory. They check that
 * load_and_delete gives nothing for a missing file, and that write_atomic leaves the record in
 * place with no temporary beside it. They also check that a malformed file is removed while giving
 * nothing, and that a written record reads back equal and is gone after the read.
 */
#include <filesystem>

#include "common/wrapper_state.hpp"
#include "selfcheck/check.hpp"

namespace wrapper_state_checks {

namespace {

namespace fs = std::filesystem;
using namespace common::wrapper_state;
constexpr const char* kGroup = "common::wrapper_state::tests";

SELFCHECK(kGroup, load_missing_returns_none) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "missing.json";
  SC_ASSERT_MSG(!load_and_delete(path).has_value(),
                "assertion failed: load_and_delete(&path).is_none()");
}

SELFCHECK(kGroup, write_atomic_no_stray_tmp) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "wrapper-state.json";
  auto written = write_atomic(path, WrapperHandoffState{"x", 0, 0});
  SC_ASSERT_MSG(written.has_value(), "write_atomic failed: {}", written ? "" : written.error().message);
  // temp_path swaps the ".json" extension of "wrapper-state.json" for ".json.tmp", which names
  // this file; its absence shows the write ended in the rename.
  SC_ASSERT_MSG(!fs::exists(scratch.path() / "wrapper-state.json.tmp"),
                "tmp file should be gone after atomic rename");
  SC_ASSERT_MSG(fs::exists(path), "final file must exist");
}

SELFCHECK(kGroup, load_malformed_deletes_file_and_returns_none) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "bad.json";
  // The text reads as a regular UTF-8 file, so load_and_delete gets to from_text, whose parse
  // fails; that case removes the file, unlike an unreadable or non-UTF-8 one, which stays.
  selfcheck::write_file(path, "not json");
  SC_ASSERT_MSG(!load_and_delete(path).has_value(),
                "assertion failed: load_and_delete(&path).is_none()");
  SC_ASSERT_MSG(!fs::exists(path), "malformed state file should be removed on load failure");
}

SELFCHECK(kGroup, roundtrip) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "wrapper-state.json";
  // 42 fits the u32 gen and 1714000000 the u64 epoch, so from_text accepts what to_text wrote.
  const WrapperHandoffState state{"abc-123", 42, 1714000000};
  auto written = write_atomic(path, state);
  SC_ASSERT_MSG(written.has_value(), "write_atomic failed: {}", written ? "" : written.error().message);
  SC_ASSERT_MSG(fs::exists(path), "assertion failed: path.exists()");
  auto loaded = load_and_delete(path);
  SC_ASSERT_MSG(loaded.has_value(), "load_and_delete returned nothing");
  // The defaulted operator== compares all three fields.
  SC_ASSERT_EQ(*loaded, state);
  SC_ASSERT_MSG(!fs::exists(path), "assertion failed: !path.exists()");
}

}  // namespace

}  // namespace wrapper_state_checks
