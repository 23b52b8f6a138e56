#include "live/start.hpp"

#include <system_error>

#include "common/id_validate.hpp"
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
  fs::copy_file(src, dst_dir / fs::path(name), fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return;
  }
  (void)platform::files::write(src, "");
}

}  // namespace live::start
