// The hand-off record reader and the install-path lookup: a record that reads
// writes back as the same record and gives none of its three members twice
// (another member may come twice: it is ignored), and the lookup only ever
// borrows the text at plugins["zyk@dravix"][0].installPath.
#include "common/handoff.hpp"
#include "common/json.hpp"
#include "common/wrapper_state.hpp"
#include "fuzz_target.hpp"

namespace handoff_record_fuzz {

VREL_FUZZ_TARGET(handoff_record) {
  namespace ws = common::wrapper_state;
  const auto record = ws::from_text(input);
  if (record) {
    const auto parsed = common::json::parse(input);
    fuzz::expect(parsed && (parsed->value.is_object() || parsed->value.is_array()),
                 "read a record from a text that is no JSON object or array");
    if (parsed) {
      for (const auto& key : parsed->duplicate_keys) {
        fuzz::expect(key != "session_uuid" && key != "gen" && key != "last_fresh_launch_epoch",
                     "read a record with one of its three members given twice");
      }
    }
    const std::string text = ws::to_text(*record);
    const auto again = ws::from_text(text);
    fuzz::expect(again && *again == *record, "the written record does not read back as itself");
  } else {
    fuzz::expect(!record.error().empty(), "a refusal without a message");
  }

  // The manifest lookup over the same document.
  const auto manifest = common::json::parse(input);
  if (!manifest) {
    return;
  }
  const auto& doc = manifest->value;
  const auto path = common::handoff::extract_install_path(doc);
  const common::json::Json* expected = nullptr;
  if (doc.is_object() && doc.contains("plugins") && doc["plugins"].is_object() &&
      doc["plugins"].contains("zyk@dravix")) {
    const auto& installs = doc["plugins"]["zyk@dravix"];
    if (installs.is_array() && !installs.empty() && installs[0].is_object() &&
        installs[0].contains("installPath") && installs[0]["installPath"].is_string()) {
      expected = &installs[0]["installPath"];
    }
  }
  fuzz::expect(path.has_value() == (expected != nullptr), "install path found where there is none, or missed");
  if (path && expected) {
    fuzz::expect(*path == expected->get_ref<const std::string&>(), "another install path than the first record's");
  }
}

}  // namespace handoff_record_fuzz
