#include "live/fork.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/text.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"

namespace live::fork {

namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id) {
  using common::id_validate::validate_agent_id;
  if (auto valid = validate_agent_id(src); !valid) {
    return std::unexpected(fmt::format("INVALID_SRC:{} ({})", src, valid.error().display()));
  }
  if (auto valid = validate_agent_id(new_id); !valid) {
    return std::unexpected(fmt::format("INVALID_NEW_ID:{} ({})", new_id, valid.error().display()));
  }
  if (src == new_id) {
    return std::unexpected(fmt::format("INVALID_FORK:{} src and new_id must differ", src));
  }
  if (path_exists(common::vrelery::perch_dir(new_id) / "info.json")) {
    return std::unexpected(
        fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id));
  }

  const fs::path dir = common::vrelery::psyche_dir();
  const fs::path src_md = dir / fmt::format("{}.md", src);
  const fs::path new_md = dir / fmt::format("{}.md", new_id);
  const fs::path src_memformat = dir / fmt::format("{}-memformat.xml", src);
  const fs::path new_memformat = dir / fmt::format("{}-memformat.xml", new_id);

  if (!path_exists(src_md)) {
    return std::unexpected(fmt::format(
        "NO_CONTEXT:{} (no {}.md in psyches/tracked/ \u2014 nothing to fork)", src, src));
  }
  // Each copy is made beside its target and renamed over it: a copy that
  // fails leaves no half-made file, and a link at the target is replaced.
  if (auto copied = common::vrelery::atomic_copy_file(src_md, new_md); !copied) {
    return std::unexpected(fmt::format("COPY_FAILED:{} -> {} ({})", common::text::path_text(src_md),
                                       common::text::path_text(new_md), copied.error().os_text()));
  }
  if (path_exists(src_memformat)) {
    if (auto copied = common::vrelery::atomic_copy_file(src_memformat, new_memformat); !copied) {
      platform::console::err(
          fmt::format("[fork] memformat copy failed (non-fatal): {}\n", copied.error().os_text()));
    }
    return {};
  }
  // The target's files are the source's: a memformat of its own would head
  // the copied context as if it were the source's.
  std::error_code ec;
  if (!fs::remove(new_memformat, ec) && ec) {
    platform::console::err(fmt::format("[fork] memformat removal failed (non-fatal): {}\n", ec.message()));
  }
  return {};
}

}  // namespace live::fork
