/*
 * Helpers for a session hand-off: deciding whether two paths name one file, and reading the tool's
 * install path out of a parsed plugins manifest.
 */
#include "common/handoff.hpp"

#include <system_error>

#include "common/paths.hpp"

namespace common::handoff {

namespace fs = std::filesystem;

bool is_same_file(const fs::path& a, const fs::path& b) {
  if (paths::same_components(a, b)) {
    return true;
  }
  // Reached only when the spellings differ; canonical needs both files to exist, so a missing one
  // gives false.
  std::error_code ec;
  const fs::path canonical_a = fs::canonical(a, ec);
  if (ec) {
    return false;
  }
  const fs::path canonical_b = fs::canonical(b, ec);
  if (ec) {
    return false;
  }
  return canonical_a == canonical_b;
}

std::optional<std::string_view> extract_install_path(const json::Json& manifest) {
  if (!manifest.is_object()) {
    return std::nullopt;
  }
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) {
    return std::nullopt;
  }
  auto installs = plugins->find(PLUGIN_ID);
  if (installs == plugins->end() || !installs->is_array() || installs->empty()) {
    return std::nullopt;
  }
  // Only the first install record is looked at; any later ones are ignored.
  const json::Json& first = installs->front();
  if (!first.is_object()) {
    return std::nullopt;
  }
  auto install_path = first.find("installPath");
  if (install_path == first.end() || !install_path->is_string()) {
    return std::nullopt;
  }
  // The view points into the manifest's own string, so it stays valid only while the manifest
  // lives unchanged.
  return std::string_view(install_path->get_ref<const std::string&>());
}

}  // namespace common::handoff
