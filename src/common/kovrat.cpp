/*
 * Locates kovrat.exe in the state tree's bin directory, failing with NotFound when it is absent,
 * and builds the text frame put around an incoming message.
 */
#include "common/kovrat.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/text.hpp"
#include "common/vrelery.hpp"

namespace common::kovrat {

platform::IoResult<Kovrat> Kovrat::create() {
  std::filesystem::path exe = vrelery::bin_dir() / "kovrat.exe";
  std::error_code ec;
  // The error_code overload does not throw, so a failed check counts as missing.
  if (std::filesystem::exists(exe, ec)) {
    return Kovrat{std::move(exe)};
  }
  return std::unexpected(platform::IoError{
      platform::ErrorKind::NotFound, fmt::format("kovrat.exe not found at {}", text::path_text(exe))});
}

std::string frame_message(std::string_view from, std::string_view body) {
  return fmt::format("{} message from {} ---\n{}", "--- [INCOMING]", from, body);
}

}  // namespace common::kovrat
