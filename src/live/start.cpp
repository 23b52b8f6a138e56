#include "live/start.hpp"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/vrelery.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"

namespace live::start {

namespace fs = std::filesystem;

namespace {

// How long a relocation waits while another relocation of the same log runs.
constexpr std::chrono::seconds kTurnWait{10};

// Empties the log once it is copied to `copy`. A plain file is emptied in
// place, so that a writer holding it open goes on in the same file. A link
// of the user's is replaced by an empty plain file, so that the file it names
// is left as it was; not when the log's own sibling, which the replacement
// is written through, is the copy.
void empty_log(const fs::path& src, const fs::path& copy) {
  auto emptied = platform::files::truncate_regular(src);
  if (emptied || emptied.error().os_error != ELOOP) {
    return;
  }
  std::error_code ec;
  if (fs::equivalent(common::vrelery::atomic_temp_sibling(src), copy, ec)) {
    return;
  }
  (void)common::vrelery::atomic_write_string(src, "");
}

}  // namespace

void relocate_log_file(const fs::path& src, const fs::path& dst_dir, std::string_view name) {
  if (!common::id_validate::is_plain_component(name)) {
    return;
  }
  std::error_code ec;
  if (!fs::exists(src, ec) || ec) {
    return;
  }
  // One relocation of a log at a time: its size check, copy and emptying run
  // under the log's own lock, so a relocation that waited finds the log empty
  // and leaves the copy alone (the lock is taken again on the empty file that
  // replaced a linked log meanwhile). Where the file system cannot lock,
  // relocations are not kept apart.
  auto turn = platform::file_lock::lock_file_at(src, std::chrono::steady_clock::now() + kTurnWait);
  if (!turn && !platform::file_lock::unsupported(turn.error().os_error)) {
    return;
  }
  const auto length = fs::file_size(src, ec);
  if (ec || length == 0) {
    return;
  }
  fs::create_directories(dst_dir, ec);
  const fs::path target = dst_dir / fs::path(name);
  // The target, or the sibling the copy is made in, may be the log itself
  // under another name ("." components, a linked directory): copied onto
  // itself, or emptied first as the sibling, it would leave no copy.
  for (const fs::path& own : {target, common::vrelery::atomic_temp_sibling(target)}) {
    if (fs::equivalent(src, own, ec) && !ec) {
      return;
    }
  }
  // Copied beside the target and renamed over it, so that a failed copy
  // leaves an earlier one whole.
  if (!common::vrelery::atomic_copy_file(src, target)) {
    return;
  }
  empty_log(src, target);
}

}  // namespace live::start
