// Processes of this machine: the own id, liveness, ending one, the table of
// all processes with their parents, and the own descriptors left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace platform::process {

using Pid = std::uint32_t;

Pid current_pid();

// True when the process exists and has not ended (a zombie has). Pid 0 and
// every pid above INT_MAX are never alive: they name no single process here.
bool is_alive(Pid pid);

// Ends the process at once (SIGKILL); pids that name no single process are
// refused. Every failure is ignored.
void kill(Pid pid);

// When the process started, in milliseconds since the Unix epoch: its start
// in /proc (clock ticks after boot, rounded down) after the boot instant,
// which is taken to the millisecond from the system clock and the time since
// boot; so the value is right to a tick and never later than the true start.
// Nothing when the process cannot be read.
std::optional<std::int64_t> start_time_ms(Pid pid);

struct ProcessEntry {
  Pid parent = 0;
  std::string exe_name;  // the command name; invalid bytes replaced by U+FFFD
};

// Every process of the machine, read from /proc; nothing when it cannot be read.
std::optional<std::map<Pid, ProcessEntry>> process_table();

// How many more descriptors this process may open now: the soft limit of
// open files less the descriptors open (counted in /proc/self/fd); 0 when
// they cannot be counted.
std::size_t descriptors_left();

}  // namespace platform::process
