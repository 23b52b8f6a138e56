// The start of a live agent: moving the previous run's log aside.
#pragma once

#include <filesystem>
#include <string_view>

namespace live::start {

// Copies a non-empty `src` (a regular file, or a link to one) to
// dst_dir/<name> (creating dst_dir, replacing a file of that name), then
// empties `src`: in place when it is a plain file, while a link there is
// replaced by an empty plain file, the file it named left as it was. Does
// nothing when `name` is not one path component, `src` is missing,
// unreadable or empty, or the target or its temporary sibling is `src`
// itself (one device and inode, links followed); every failure ends it
// silently, and the source is emptied only after a successful copy.
// Relocations of one `src` take turns (a wait of more than some seconds gives
// up), so a later one finds it empty.
void relocate_log_file(const std::filesystem::path& src, const std::filesystem::path& dst_dir,
                       std::string_view name);

}  // namespace live::start
