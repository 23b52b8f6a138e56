// Child processes: a program run from an argument vector (never through a
// shell), in a working directory of its own, with the environment of the
// moment less the variables named and plus optional extra ones, waited for to
// its exit status.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::child {

// What becomes of the child's standard output or standard error. Standard
// input reads from /dev/null.
enum class Output { Discard, Capture };

// The most of the child's standard error that is kept; the rest is read and
// dropped, so the child never waits on a full pipe.
inline constexpr std::size_t kStderrMaxBytes = 64 * 1024;

// What to run and how.
struct Command {
  // A bare name is looked up in the absolute directories of the PATH of the
  // environment the child gets; a name with a '/' is taken as a path (a
  // relative one from the parent's current directory).
  std::string program;
  std::vector<std::string> args;
  // Set in the child before the program starts; the parent's current
  // directory never changes. Nothing: the parent's current directory.
  std::optional<std::filesystem::path> working_dir;
  // Names left out of platform::env::snapshot() for the child.
  std::vector<std::string> removed_env;
  // Added to the snapshot, replacing a variable of the same name.
  std::vector<std::pair<std::string, std::string>> extra_env;
  Output stdout_mode = Output::Discard;
  Output stderr_mode = Output::Discard;
  // Open descriptors the child keeps under the same numbers (every other one
  // is closed on exec). A lock held through one stays held while the child
  // runs, even once the parent is gone.
  std::vector<int> inherited_fds;

  static Command create(std::string program) {
    return Command{std::move(program), {}, {}, {}, {}, {}, {}, {}};
  }
};

// Opens no console window for the child. Consoles belong to another platform:
// a child here gets no window anyway, so there is nothing to set.
void hide_console_window(Command& command);

struct Finished {
  // The exit code; nothing when a signal ended the child.
  std::optional<int> exit_code;
  // Standard output as bytes (empty unless captured).
  std::string stdout_bytes;
  // The first kStderrMaxBytes of standard error (empty unless captured).
  std::string stderr_bytes;

  bool success() const { return exit_code == 0; }
};

// Where `program` lies on the PATH of `environment` ("NAME=value" entries);
// nothing when it is not an executable file in any of its absolute directories.
std::optional<std::filesystem::path> find_on_path(const std::string& program,
                                                   const std::vector<std::string>& environment);

// Runs the command and waits for it. An error when it cannot be started
// (program not found: kind NotFound).
IoResult<Finished> run(const Command& command);

}  // namespace platform::child
