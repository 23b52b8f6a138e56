// The self-check frame: the check table, failing a check, the module locks,
// the process-state lock, environment guards, scratch directories and unique
// names. A module's checks live in <module>_checks.cpp and register themselves
// with SELFCHECK.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace selfcheck {

// ---- The table -------------------------------------------------------------

struct SourceSpan {
  std::string file;  // relative to the package root
  std::uint32_t start_line = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_col = 0;
};

enum class CheckKind { Unit };

struct Descriptor {
  std::string name;  // "<module path>::tests::<name>"
  SourceSpan source;
  void (*run)() = nullptr;
  // Flags: the same for every check of this program.
  bool ignored = false;
  bool should_fail = false;
  bool compile_only = false;
  CheckKind kind = CheckKind::Unit;
};

// Every registered check, sorted by name (byte order).
const std::vector<Descriptor>& table();

struct Registrar {
  Registrar(std::string_view group, std::string_view name, const char* file, int line, void (*run)());
};

// ---- Failing ---------------------------------------------------------------

// Thrown to fail a check; the runner reports its message.
class CheckFailure : public std::runtime_error {
 public:
  explicit CheckFailure(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void fail(std::string message);

// The diagnostic form of a value in a failed comparison.
template <typename T>
std::string show(const T& value);

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
concept HasDebugText = requires(const T& v) {
  { debug_text(v) } -> std::convertible_to<std::string>;
};

}  // namespace detail

template <typename T>
std::string show(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return common::text::quoted(std::string_view(value));
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return common::text::quoted(common::text::path_text(value));
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? "Some(" + show(*value) + ")" : std::string("None");
  } else if constexpr (detail::HasDebugText<T>) {
    return debug_text(value);
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", value);
  } else {
    static_assert(sizeof(T) == 0, "give the type a debug_text() or a fmt formatter");
  }
}

template <typename A, typename B>
void check_equal(const A& left, const B& right, const char* left_text, const char* right_text,
                 std::string message) {
  if (left == right) {
    return;
  }
  if (message.empty()) {
    fail(fmt::format("assertion `{} == {}` failed\n  left: {}\n right: {}", left_text, right_text,
                     show(left), show(right)));
  }
  fail(fmt::format("{}\n  left: {}\n right: {}", message, show(left), show(right)));
}

// ---- Locks -----------------------------------------------------------------

// What a check does on taking a module lock whose last holder failed.
enum class OnAbandoned { Proceed, Fail };

// A module's ENV_LOCK: guards no data; keeps one module's environment-changing
// checks from overlapping. Marked when a holder fails.
class ModuleLock {
 public:
  explicit ModuleLock(std::string module) : module_(std::move(module)) {}
  const std::string& module() const { return module_; }

 private:
  friend class Held;
  std::string module_;
  std::mutex mutex_;
  bool marked_ = false;
};

// How a check uses the process-wide state: the environment, the current
// directory and so the state root in force. Checks that only read it share
// it; a check that changes it has it to itself.
enum class ProcessState { Read, Change };

// Holding the locks of a check: the process-state lock first, then
// (optionally) the module's lock. Released at the end of the check, marking
// the module lock when the check is failing.
class Held {
 public:
  Held(ProcessState use, ModuleLock* module, OnAbandoned on_abandoned);
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  std::shared_lock<std::shared_mutex> reading_;   // ProcessState::Read
  std::unique_lock<std::shared_mutex> changing_;  // ProcessState::Change
  ModuleLock* module_;
  int exceptions_at_start_;
};

// The ENV_LOCK of one of the ten modules whose checks change process-wide
// state (common::vrelery, common::trace, live::commune, live::context,
// live::fork, live::pick_spec, live::signoff, vrel::cleanup, vrel::hook_idle,
// vrel::resume); any other name fails the check.
ModuleLock& env_lock(std::string_view module);

// Takes the process-state lock to change it, then the module's lock: the
// first step of a check that changes process-wide state. A failed earlier
// holder of the module lock is passed over (Proceed) or fails this check
// (Fail).
[[nodiscard]] Held hold(ModuleLock& module, OnAbandoned on_abandoned = OnAbandoned::Proceed);
// The process-state lock alone, to change it: for a check that changes the
// environment without a module lock of its own.
[[nodiscard]] Held hold_process_state();
// The process-state lock alone, shared with the other readers: for checks
// that work under the state root in force or read the current directory
// and change neither.
[[nodiscard]] Held read_process_state();

// ---- Environment guards ----------------------------------------------------

// Notes the variables (a value that is unset or not valid UTF-8 as absent)
// and puts them back on release, in the order given.
class EnvGuard {
 public:
  EnvGuard(std::initializer_list<std::string_view> names);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> noted_;
};

// Notes the current directory and changes back to it on release (a failure
// to change back is ignored).
class CwdGuard {
 public:
  CwdGuard();
  ~CwdGuard();
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;
  const std::optional<std::filesystem::path>& noted() const { return noted_; }

 private:
  std::optional<std::filesystem::path> noted_;
};

// ---- Scratch places --------------------------------------------------------

// A fresh, empty directory with a random name under the temporary directory,
// removed with its contents on release (also when the check fails).
class ScratchDir {
 public:
  ScratchDir();  // fails the check when the directory cannot be created
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A scratch directory set as ZYK_HOME, a private state root, while it lives;
// on release the directory is removed, then ZYK_HOME is put back.
class ScratchHome {
 public:
  ScratchHome();
  const std::filesystem::path& path() const { return scratch_.path(); }

 private:
  EnvGuard guard_{"ZYK_HOME"};
  ScratchDir scratch_;
};

// "{base}-{pid}-{nanoseconds since the epoch}".
std::string unique_name(std::string_view base);

// The system's temporary directory (read once at start-up).
const std::filesystem::path& temp_dir();

// Small file helpers for fixtures; a failure fails the check.
void write_file(const std::filesystem::path& path, std::string_view text);
std::string read_file(const std::filesystem::path& path);

}  // namespace selfcheck

// Registers a check named "<group>::<name>"; the body follows in braces.
//   SELFCHECK("common::time::tests", relative_time_seconds) { ... }
#define SELFCHECK(group, name)                                                           \
  static void name##_selfcheck();                                                        \
  static const ::selfcheck::Registrar name##_selfcheck_registrar{group, #name, __FILE__, \
                                                                 __LINE__, &name##_selfcheck}; \
  static void name##_selfcheck()

// Fails with "assertion failed: <condition>".
#define SC_ASSERT(cond)                                    \
  do {                                                     \
    if (!(cond)) ::selfcheck::fail("assertion failed: " #cond); \
  } while (false)

// Fails with the formatted message.
#define SC_ASSERT_MSG(cond, ...)                              \
  do {                                                        \
    if (!(cond)) ::selfcheck::fail(::fmt::format(__VA_ARGS__)); \
  } while (false)

// Fails with a text that shows both values.
#define SC_ASSERT_EQ(left, right) ::selfcheck::check_equal((left), (right), #left, #right, {})
#define SC_ASSERT_EQ_MSG(left, right, ...) \
  ::selfcheck::check_equal((left), (right), #left, #right, ::fmt::format(__VA_ARGS__))

#define SC_FAIL(...) ::selfcheck::fail(::fmt::format(__VA_ARGS__))
