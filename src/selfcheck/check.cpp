/*
 * Keeps the check table that static Registrar objects fill before main, fails checks by throwing
 * CheckFailure, and provides the locks and guards around process-wide state. Held takes one shared
 * mutex, shared for readers and exclusive for changers, and then optionally a module's mutex. When
 * a holder is destroyed during unwinding, it marks the module lock, and a later hold with
 * OnAbandoned::Fail refuses that lock. The guards and scratch objects put the environment, working
 * directory and files back in their destructors.
 */
#include "selfcheck/check.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <random>

#include "platform/env.hpp"
#include "platform/files.hpp"

namespace selfcheck {

namespace {

// A function-local static is built on first use, so Registrars in other translation units can push
// during static initialization in any order.
std::vector<Descriptor>& registry() {
  static std::vector<Descriptor> checks;
  return checks;
}

// Example: with root "/build/pkg", "/build/pkg/src/a.cpp" becomes "src/a.cpp"; without
// VREL_SOURCE_ROOT the path is kept whole.
std::string relative_source(const char* file) {
  std::string_view path(file);
#ifdef VREL_SOURCE_ROOT
  std::string_view root(VREL_SOURCE_ROOT);
  if (path.starts_with(root)) {
    path.remove_prefix(root.size());
    while (path.starts_with('/')) {
      path.remove_prefix(1);
    }
  }
#endif
  return std::string(path);
}

std::shared_mutex& process_state_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

}  // namespace

Registrar::Registrar(std::string_view group, std::string_view name, const char* file, int line,
                     void (*run)()) {
  Descriptor d;
  d.name = fmt::format("{}::{}", group, name);
  auto at = static_cast<std::uint32_t>(line);
  // The registering line serves as both start and end, at column 1.
  d.source = SourceSpan{relative_source(file), at, 1, at, 1};
  d.run = run;
  registry().push_back(std::move(d));
}

const std::vector<Descriptor>& table() {
  // Sorts once, on the first call; a check registered after that call would stay unsorted at the
  // end.
  static const bool sorted = [] {
    std::sort(registry().begin(), registry().end(),
              [](const Descriptor& a, const Descriptor& b) { return a.name < b.name; });
    return true;
  }();
  (void)sorted;
  return registry();
}

void fail(std::string message) { throw CheckFailure(message); }

// Both locks wrap the same mutex, deferred, and exactly one is taken below; taking the
// process-state lock before any module lock keeps a single lock order across checks.
Held::Held(ProcessState use, ModuleLock* module, OnAbandoned on_abandoned)
    : reading_(process_state_mutex(), std::defer_lock),
      changing_(process_state_mutex(), std::defer_lock),
      module_(module),
      exceptions_at_start_(std::uncaught_exceptions()) {
  if (use == ProcessState::Read) {
    reading_.lock();
  } else {
    changing_.lock();
  }
  if (module_ == nullptr) {
    return;
  }
  module_->mutex_.lock();
  if (module_->marked_ && on_abandoned == OnAbandoned::Fail) {
    // The constructor is about to throw, so ~Held will not run: the module mutex is released here,
    // and the already-built member lock releases the process-state mutex.
    module_->mutex_.unlock();
    fail(fmt::format("ENV_LOCK of {} was abandoned by a failed check", module_->module()));
  }
}

Held::~Held() {
  if (module_ != nullptr) {
    // More uncaught exceptions than at construction means the check is unwinding from a failure;
    // marked_ is never cleared afterwards.
    if (std::uncaught_exceptions() > exceptions_at_start_) {
      module_->marked_ = true;
    }
    module_->mutex_.unlock();
  }
}

ModuleLock& env_lock(std::string_view module) {
  static ModuleLock locks[] = {
      ModuleLock{"common::trace"}, ModuleLock{"common::vrelery"}, ModuleLock{"live::commune"},
      ModuleLock{"live::context"}, ModuleLock{"live::fork"},      ModuleLock{"live::pick_spec"},
      ModuleLock{"live::signoff"}, ModuleLock{"vrel::cleanup"},   ModuleLock{"vrel::hook_idle"},
      ModuleLock{"vrel::resume"},
  };
  for (auto& lock : locks) {
    if (lock.module() == module) {
      return lock;
    }
  }
  // fail throws, so no lock is returned for an unknown name.
  fail(fmt::format("no ENV_LOCK for module {}", module));
}

Held hold(ModuleLock& module, OnAbandoned on_abandoned) {
  // Returned as a prvalue, so the non-copyable Held is built in place at the caller.
  return Held(ProcessState::Change, &module, on_abandoned);
}

Held hold_process_state() { return Held(ProcessState::Change, nullptr, OnAbandoned::Proceed); }

Held read_process_state() { return Held(ProcessState::Read, nullptr, OnAbandoned::Proceed); }

EnvGuard::EnvGuard(std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    // An absent value is restored by unsetting the variable.
    noted_.emplace_back(std::string(name), platform::env::get(name));
  }
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : noted_) {
    if (value) {
      platform::env::set(name, *value);
    } else {
      platform::env::unset(name);
    }
  }
}

CwdGuard::CwdGuard() {
  // When the directory cannot be read, nothing is noted and the destructor does nothing.
  if (auto dir = platform::env::current_dir()) {
    noted_ = *dir;
  }
}

CwdGuard::~CwdGuard() {
  if (noted_) {
    (void)platform::env::set_current_dir(*noted_);
  }
}

const std::filesystem::path& temp_dir() { return platform::env::temp_dir(); }

ScratchDir::ScratchDir() {
  // Each thread has its own generator, and mixing in the pid keeps equal seeds in two processes
  // from giving the same names.
  thread_local std::mt19937_64 random{std::random_device{}() ^
                                      static_cast<std::uint64_t>(::getpid())};
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto candidate = temp_dir() / fmt::format("vrel-scratch-{:016x}", random());
    std::error_code ec;
    // false with no error means the name already exists, so another random name is tried.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
    if (ec) {
      fail(fmt::format("cannot create scratch directory {}: {}", candidate.string(), ec.message()));
    }
  }
  fail("cannot create scratch directory: no fresh name found");
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

// guard_ is declared before scratch_, so it notes ZYK_HOME before the directory exists and, in
// reverse destruction, restores it after the removal.
ScratchHome::ScratchHome() { platform::env::set("ZYK_HOME", scratch_.path().native()); }

std::string unique_name(std::string_view base) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return fmt::format("{}-{}-{}", base, ::getpid(), nanos);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed open also leaves the stream failed, so this one test covers both opening and writing.
  if (!out) {
    fail(fmt::format("cannot write {}", path.string()));
  }
}

std::string read_file(const std::filesystem::path& path) {
  auto text = platform::files::read(path);
  if (!text) {
    fail(fmt::format("cannot read {}", path.string()));
  }
  return std::move(*text);
}

}  // namespace selfcheck
