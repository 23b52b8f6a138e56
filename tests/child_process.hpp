// Forked children for tests whose faults lie between processes: each child
// runs a body and hands a text back to the parent through a pipe, and may
// share a small object with it.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_child {

// One T in memory shared with the children forked after it.
template <typename T>
class Shared {
 public:
  Shared() {
    void* memory = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    value_ = new (memory) T();
  }
  ~Shared() {
    value_->~T();
    ::munmap(value_, sizeof(T));
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  T* value_ = nullptr;
};

// A forked child running `body`; its text comes back through result(). When
// the child cannot be started, the test fails and result() says why.
class Child {
 public:
  explicit Child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
      not_started("pipe");
      return;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      not_started("fork");
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string text;
      try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("<exception: ") + e.what() + ">";
      } catch (...) {
        text = "<exception>";
      }
      for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
  }
  ~Child() { (void)result(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether the child still runs (false once it has been waited for).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      finish(status);
      return false;
    }
    return true;
  }

  // What result_by does with a child still running at its deadline.
  enum class AtDeadline { Kill, KeepRunning };

  // Waits for the child until `deadline`: its text (as result() gives it),
  // or nothing when it was still running then; it is killed at that point,
  // or left running (to be waited for again) with KeepRunning.
  std::optional<std::string> result_by(std::chrono::steady_clock::time_point deadline,
                                       AtDeadline at_deadline = AtDeadline::Kill) {
    char buffer[4096];
    while (read_fd_ >= 0) {
      const auto left = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                 .count());
      pollfd pfd{read_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left)) == 0) {
        if (at_deadline == AtDeadline::KeepRunning) return std::nullopt;
        kill(SIGKILL);
        (void)result();
        return std::nullopt;
      }
      const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    return result();
  }

  // Sends `signal` to the child while it has not been waited for.
  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // Waits for the child: its text, or a note of how it died.
  const std::string& result() {
    if (read_fd_ >= 0) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(read_fd_, buffer, sizeof buffer)) > 0)
        text_.append(buffer, static_cast<std::size_t>(n));
      ::close(read_fd_);
      read_fd_ = -1;
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      finish(status);
    }
    return text_;
  }

 private:
  void not_started(const char* call) {
    text_ = std::string("<") + call + " failed: " + std::strerror(errno) + ">";
    ADD_FAILURE() << "the child process was not started: " << text_;
  }

  void finish(int status) {
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      text_ += "<child died: " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + ">";
    }
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::string text_;
};

inline constexpr uid_t kNobody = 65534;

// Runs `body` in a child that has given up root for the user nobody (uid and
// gid 65534, no supplementary groups). When root cannot be given up, the
// body does not run and the text says so. With `deadline`, a child still
// running then is killed and the text says so.
inline std::string as_nobody(const std::function<std::string()>& body,
                             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  Child child([&] {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      return std::string("<cannot become nobody: ") + std::strerror(errno) + ">";
    }
    if (::getuid() != kNobody || ::geteuid() != kNobody || ::setuid(0) == 0) {
      return std::string("<still privileged>");
    }
    return body();
  });
  if (deadline) return child.result_by(*deadline).value_or("<still running at its deadline: killed>");
  return child.result();
}

// Runs `body(i)` for i in [0, n) in n children that start together: each
// waits until every child has been forked. The children's texts.
inline std::vector<std::string> run_all(int n, const std::function<std::string(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) {
    ADD_FAILURE() << "the children were not started: pipe failed: " << std::strerror(errno);
    return {"<no pipe>"};
  }
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < n; ++i)
    children.push_back(std::make_unique<Child>([&body, &gate, i] {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);  // returns once the parent closes its end
      return body(i);
    }));
  ::close(gate[0]);
  ::close(gate[1]);
  std::vector<std::string> texts;
  for (auto& child : children) texts.push_back(child->result());
  return texts;
}

// The same with n threads of this process.
inline std::vector<std::string> run_threads_together(int n, const std::function<std::string(int)>& body) {
  std::vector<std::string> texts(static_cast<std::size_t>(n));
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      texts[static_cast<std::size_t>(i)] = body(i);
    });
  for (auto& thread : threads) thread.join();
  return texts;
}

}  // namespace test_child
