#include "platform/child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
  UniqueFd read_end;
  UniqueFd write_end;
  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && command.stdout_mode == Output::Capture) {
    int fds[2];
    // Close-on-exec, so that children started meanwhile by other threads do
    // not inherit the write end and hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return std::unexpected(spawn_error(errno, "pipe for", command));
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    rc = ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  } else if (rc == 0) {
    rc = ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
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
  write_end.reset();
  if (rc != 0) {
    return std::unexpected(spawn_error(rc, "cannot start", command));
  }

  Finished finished;
  if (read_end.get() >= 0) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        finished.stdout_bytes.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    read_end.reset();
  }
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
