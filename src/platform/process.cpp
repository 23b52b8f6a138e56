#include "platform/process.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace platform::process {

namespace {

bool names_one_process(Pid pid) { return pid != 0 && pid <= static_cast<Pid>(INT_MAX); }

// The fields of /proc/<pid>/stat: "pid (comm) state ppid ...". The command
// name may hold blanks, parentheses and line feeds, so the whole file is read
// and the name ends at the last ')'. A process that ends between the open and
// the read fails the read (ESRCH): it has no stat, as one that never was.
struct StatLine {
  std::string comm;
  char state = '?';
  Pid parent = 0;
  std::optional<std::uint64_t> start_ticks;  // clock ticks after boot
};

std::optional<StatLine> read_stat(Pid pid) {
  auto read = files::read("/proc/" + std::to_string(pid) + "/stat");
  if (!read) {
    return std::nullopt;
  }
  const std::string& text = *read;
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  StatLine stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  long long parent = 0;
  if (!(rest >> stat.state >> parent) || parent < 0) {
    return std::nullopt;
  }
  stat.parent = static_cast<Pid>(parent);
  // Fields 5 to 21 (pgrp ... itrealvalue), then field 22, the start time.
  std::string skipped;
  for (int field = 5; field <= 21 && rest >> skipped; ++field) {
  }
  if (std::uint64_t ticks = 0; rest >> ticks) {
    stat.start_ticks = ticks;
  }
  return stat;
}

// The boot instant in milliseconds since the Unix epoch: the system clock
// less the time since boot (suspended time included, as in the start times
// of /proc). The system clock is read first, so a delay between the two
// reads makes the instant earlier, never later.
std::optional<std::int64_t> boot_instant_ms() {
  timespec now{};
  timespec since_boot{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
    return std::nullopt;
  }
  const std::int64_t nanos =
      (static_cast<std::int64_t>(now.tv_sec) - since_boot.tv_sec) * 1'000'000'000 +
      (now.tv_nsec - since_boot.tv_nsec);
  // Rounded down, also before 1970.
  return nanos / 1'000'000 - (nanos % 1'000'000 < 0 ? 1 : 0);
}

}  // namespace

Pid current_pid() { return static_cast<Pid>(::getpid()); }

bool is_alive(Pid pid) {
  if (!names_one_process(pid)) {
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
    return false;
  }
  auto stat = read_stat(pid);
  return stat.has_value() && stat->state != 'Z';
}

std::optional<std::int64_t> start_time_ms(Pid pid) {
  if (!names_one_process(pid)) {
    return std::nullopt;
  }
  auto stat = read_stat(pid);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!stat || !stat->start_ticks || ticks <= 0) {
    return std::nullopt;
  }
  auto boot = boot_instant_ms();
  if (!boot) {
    return std::nullopt;
  }
  const auto per_second = static_cast<std::uint64_t>(ticks);
  const std::uint64_t start = *stat->start_ticks;
  const auto after_boot_ms =
      static_cast<std::int64_t>(start / per_second * 1000 + start % per_second * 1000 / per_second);
  return *boot + after_boot_ms;
}

void kill(Pid pid) {
  if (!names_one_process(pid)) {
    return;
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::optional<std::map<Pid, ProcessEntry>> process_table() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) {
    return std::nullopt;
  }
  std::map<Pid, ProcessEntry> table;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    Pid pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || end != name.data() + name.size()) {
      continue;
    }
    if (auto stat = read_stat(pid)) {
      table[pid] = ProcessEntry{stat->parent, to_valid_utf8(stat->comm)};
    }
  }
  return table;
}

std::size_t descriptors_left() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return 0;
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 0;
  }
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    open += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(dir);
  open -= open > 0 ? 1 : 0;  // the listing's own descriptor
  if (files.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  return files.rlim_cur > open ? static_cast<std::size_t>(files.rlim_cur - open) : 0;
}

}  // namespace platform::process
