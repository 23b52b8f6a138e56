#include "live/start.hpp"

#include <system_error>

#include "common/id_validate.hpp"
#include "common/vrelery.hpp"
#include "platform/files.hpp"

namespace live::start {

namespace fs = std::filesystem;

void relocate_log_file(const fs::path& src, const fs::path& dst_dir, std::string_view name) {
  if (!common::id_validate::is_plain_component(name)) {
    return;
  }
  std::error_code ec;
  if (!fs::exists(src, ec) || ec) {
    return;
  }
  const auto length = fs::file_size(src, ec);
  if (ec || length == 0) {
    return;
  }
  fs::create_directories(dst_dir, ec);
  const fs::path target = dst_dir / fs::path(name);
  // The target may be the log itself under another name ("." components, a
  // linked directory): copied onto itself and then emptied, no copy is left.
  if (fs::equivalent(src, target, ec) && !ec) {
    return;
  }
  // Copied beside the target and renamed over it, so that a failed copy
  // leaves an earlier one whole.
  if (!common::vrelery::atomic_copy_file(src, target)) {
    return;
  }
  (void)platform::files::truncate_regular(src);
}

}  // namespace live::start
