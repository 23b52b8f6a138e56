#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>

#include "platform/env.hpp"

namespace platform::child {

namespace {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Owns the spawn's file actions.
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) {
      ::posix_spawn_file_actions_destroy(&actions_);
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

void remove_variable(std::vector<std::string>& environment, std::string_view name) {
  std::erase_if(environment, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

std::vector<std::string> child_environment(const Command& command) {
  auto environment = env::snapshot();
  for (const auto& name : command.removed_env) {
    remove_variable(environment, name);
  }
  for (const auto& [name, value] : command.extra_env) {
    remove_variable(environment, name);
    environment.push_back(name + "=" + value);
  }
  return environment;
}

std::optional<std::string_view> variable(const std::vector<std::string>& environment,
                                         std::string_view name) {
  for (const auto& entry : environment) {
    std::string_view view(entry);
    if (view.size() > name.size() && view.starts_with(name) && view[name.size()] == '=') {
      return view.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

IoError spawn_error(int err, std::string_view what, const Command& command) {
  return IoError::from_errno(err, std::string(what) + " " + command.program);
}

// Standard output and standard error.
constexpr std::size_t kOutputs = 2;

// One captured output: the parent's read end and where its bytes go, the
// most of them kept.
struct Capture {
  UniqueFd read_end;
  UniqueFd write_end;
  std::string* bytes = nullptr;
  std::size_t max_bytes = 0;
};

// A pipe for `capture`, its write end to become the child's `target`
// descriptor: 0, or the errno of the failure.
int open_capture(Capture& capture, posix_spawn_file_actions_t* actions, int target) {
  int fds[2];
  // Close-on-exec, so that children started meanwhile by other threads do
  // not inherit the write end and hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return errno;
  }
  capture.read_end.reset(fds[0]);
  capture.write_end.reset(fds[1]);
  return ::posix_spawn_file_actions_adddup2(actions, capture.write_end.get(), target);
}

// Reads the captured outputs until the child closes them, all at once, so
// that the child never waits on one full pipe while the other is read.
// Bytes past an output's most are read and dropped.
void read_captures(std::span<Capture, kOutputs> captures) {
  char buffer[4096];
  for (;;) {
    pollfd fds[kOutputs];
    Capture* polled[kOutputs];
    nfds_t open = 0;
    for (Capture& capture : captures) {
      if (capture.read_end.get() >= 0) {
        fds[open] = pollfd{capture.read_end.get(), POLLIN, 0};
        polled[open++] = &capture;
      }
    }
    if (open == 0) {
      return;
    }
    if (::poll(fds, open, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Closed, so that the child is never left waiting on a full pipe.
      for (Capture& capture : captures) {
        capture.read_end.reset();
      }
      return;
    }
    for (nfds_t i = 0; i < open; ++i) {
      if (fds[i].revents == 0) {
        continue;
      }
      Capture& capture = *polled[i];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        const std::size_t room = capture.max_bytes - std::min(capture.max_bytes, capture.bytes->size());
        capture.bytes->append(buffer, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        capture.read_end.reset();
      }
    }
  }
}

}  // namespace

void hide_console_window(Command& command) { (void)command; }

std::optional<std::filesystem::path> find_on_path(const std::string& program,
                                                   const std::vector<std::string>& environment) {
  if (program.empty()) {
    return std::nullopt;
  }
  if (program.find('/') != std::string::npos) {
    return std::filesystem::path(program);
  }
  auto path = variable(environment, "PATH");
  if (!path) {
    return std::nullopt;
  }
  // Empty and relative entries (".", "bin"; empty is the current directory
  // in old shells) are passed over: a program is never picked up from
  // wherever the process happens to be.
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) {
      auto candidate = std::filesystem::path(dir) / program;
      if (is_executable_file(candidate)) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
  }
}

IoResult<Finished> run(const Command& command) {
  const auto environment = child_environment(command);
  auto program = find_on_path(command.program, environment);
  if (!program) {
    return std::unexpected(IoError{ErrorKind::NotFound, command.program + ": not found on PATH"});
  }
  // The child changes to its working directory before the program is
  // started: a relative path is taken from the parent's directory first, so
  // that the program started is the one the caller named.
  if (program->is_relative()) {
    auto here = env::current_dir();
    if (!here) {
      return std::unexpected(here.error());
    }
    program = *here / *program;
  }

  FileActions actions;
  if (!actions.ok()) {
    return std::unexpected(IoError::other("cannot prepare the start of " + command.program));
  }
  Finished finished;
  Capture captures[kOutputs] = {{{}, {}, &finished.stdout_bytes, std::string::npos},
                         {{}, {}, &finished.stderr_bytes, kStderrMaxBytes}};
  const std::pair<Output, int> outputs[kOutputs] = {{command.stdout_mode, STDOUT_FILENO},
                                             {command.stderr_mode, STDERR_FILENO}};
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  for (std::size_t i = 0; i < kOutputs && rc == 0; ++i) {
    const auto [mode, target] = outputs[i];
    if (mode == Output::Capture) {
      rc = open_capture(captures[i], actions.get(), target);
    } else {
      rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
    }
  }
  // A dup2 onto itself clears close-on-exec in the child alone.
  for (const int fd : command.inherited_fds) {
    if (rc == 0) {
      rc = ::posix_spawn_file_actions_adddup2(actions.get(), fd, fd);
    }
  }
  if (rc == 0 && command.working_dir) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.working_dir->c_str());
  }
  if (rc != 0) {
    return std::unexpected(spawn_error(rc, "cannot prepare the start of", command));
  }

  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = environment;
  std::vector<char*> envp;
  for (auto& entry : env_copy) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  pid_t pid = 0;
  rc = ::posix_spawn(&pid, program->c_str(), actions.get(), nullptr, argv.data(), envp.data());
  for (auto& capture : captures) {
    capture.write_end.reset();
  }
  if (rc != 0) {
    return std::unexpected(spawn_error(rc, "cannot start", command));
  }

  read_captures(captures);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(spawn_error(errno, "cannot wait for", command));
    }
  }
  if (WIFEXITED(status)) {
    finished.exit_code = WEXITSTATUS(status);
  }
  return finished;
}

}  // namespace platform::child
