/*
 * Self-checks for the hand-off helpers: manifests of each malformed shape give no install path, a
 * well-formed one gives its path, the environment variable names stay fixed, and is_same_file is
 * tried on equal, missing and differently spelled paths.
 */
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/handoff.hpp"
#include "common/json.hpp"
#include "selfcheck/check.hpp"

namespace handoff_checks {

namespace {

namespace fs = std::filesystem;
using namespace common::handoff;
constexpr const char* kGroup = "common::handoff::tests";
// The expected result of every lookup that should find nothing.
const std::optional<std::string> kNone;

// The install path of a manifest text, which must parse.
std::optional<std::string> install_path_of(std::string_view manifest_text) {
  // A fixture that does not parse is a broken test rather than an absent path, so it goes to
  // selfcheck::fail instead of being compared.
  auto parsed = common::json::parse(manifest_text);
  if (!parsed) {
    selfcheck::fail("fixture manifest does not parse: " + parsed.error());
  }
  auto found = extract_install_path(parsed->value);
  // Copied into an owning string, since the view points into parsed, which ends when this function
  // returns.
  return found ? std::optional<std::string>(*found) : std::nullopt;
}

SELFCHECK(kGroup, empty_array_returns_none) {
  // An empty install array is stopped by the empty() test before front() is reached.
  SC_ASSERT_EQ(install_path_of(R"({"plugins": {"zyk@dravix": []}})"), kNone);
}

SELFCHECK(kGroup, extract_from_valid_manifest) {
  SC_ASSERT_EQ(install_path_of(R"({"version": 2, "plugins": {"zyk@dravix": [{"installPath": "/path/to/zyk", "version": "1.8.5"}]}})"),
               std::optional<std::string>("/path/to/zyk"));
}

SELFCHECK(kGroup, missing_plugin_returns_none) {
  // The manifest has a plugins object, but only under another id, so the lookup by PLUGIN_ID finds
  // nothing.
  SC_ASSERT_EQ(install_path_of(R"({"version": 2, "plugins": {"other@mp": [{"installPath": "/x"}]}})"),
               kNone);
}

SELFCHECK(kGroup, malformed_structure_returns_none) {
  SC_ASSERT_EQ(install_path_of(R"({"plugins": "not an object"})"), kNone);
}

SELFCHECK(kGroup, missing_install_path_field_returns_none) {
  SC_ASSERT_EQ(install_path_of(R"({"plugins": {"zyk@dravix": [{"version": "1.8.5"}]}})"),
               kNone);
}

SELFCHECK(kGroup, env_var_constants_are_stable) {
  SC_ASSERT_EQ(TRAMPOLINE_GUARD_ENV, "ZYK_TRAMPOLINE_GUARD");
  SC_ASSERT_EQ(WRAPPER_HANDOFF_ENV, "ZYK_WRAPPER_HANDOFF");
}

SELFCHECK(kGroup, handoff_child_env_constant_stable) {
  SC_ASSERT_EQ(HANDOFF_CHILD_ENV, "VREL_HANDOFF_CHILD");
}

SELFCHECK(kGroup, under_wrapper_env_constant_stable) {
  SC_ASSERT_EQ(UNDER_WRAPPER_ENV, "VREL_UNDER_WRAPPER");
}

SELFCHECK(kGroup, is_same_file_literal_equality) {
  const fs::path p = "/some/path/vrel.exe";
  SC_ASSERT_MSG(is_same_file(p, p), "assertion failed: is_same_file(&p, &p)");
}

// The spellings differ and neither file exists, so the canonical step fails and the result is
// false.
SELFCHECK(kGroup, is_same_file_nonexistent_returns_false) {
  const fs::path a = "/nonexistent/a/vrel.exe";
  const fs::path b = "/nonexistent/b/vrel.exe";
  SC_ASSERT_MSG(!is_same_file(a, b), "assertion failed: !is_same_file(&a, &b)");
}

SELFCHECK(kGroup, is_same_file_same_canonical_via_tempfile) {
  selfcheck::ScratchDir scratch;
  const fs::path f = scratch.path() / "x.exe";
  selfcheck::write_file(f, "x");
  // An extra '.' component gives a different spelling of the same existing file.
  const fs::path subdir_form = scratch.path() / "." / "x.exe";
  SC_ASSERT_MSG(is_same_file(f, f), "assertion failed: is_same_file(&f, &f)");
  SC_ASSERT_MSG(is_same_file(f, subdir_form), "assertion failed: is_same_file(&f, &subdir_form)");
}

}  // namespace

}  // namespace handoff_checks
