/*
 * Wraps the process environment, the current directory and the time zone behind one mutex, which
 * every function here takes before touching them. init_process caches the temporary directory,
 * falling back to /tmp when the library reports an error, and runs tzset once. temp_dir later
 * reads that cache without locking, so init_process must finish before other threads start. get
 * filters the bytes from get_raw by UTF-8 validity, and snapshot copies environ entry by entry for
 * a child process.
 */
#include "platform/env.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/utf8.hpp"

extern char** environ;

namespace platform::env {

namespace {

std::mutex& env_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::filesystem::path& temp_dir_slot() {
  static std::filesystem::path dir;
  return dir;
}

// Copies the value while the caller holds the lock, since a later setenv or unsetenv may
// invalidate the pointer getenv returned.
std::optional<std::string> get_raw_locked(std::string_view name) {
  const char* value = ::getenv(std::string(name).c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace

std::unique_lock<std::mutex> lock() { return std::unique_lock(env_mutex()); }

void init_process() {
  auto held = lock();
  ::tzset();
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  temp_dir_slot() = ec ? std::filesystem::path("/tmp") : dir;
}

std::optional<std::string> get_raw(std::string_view name) {
  auto held = lock();
  return get_raw_locked(name);
}

std::optional<std::string> get(std::string_view name) {
  auto value = get_raw(name);
  if (value && !platform::is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

void set(std::string_view name, std::string_view value) {
  auto held = lock();
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset(std::string_view name) {
  auto held = lock();
  ::unsetenv(std::string(name).c_str());
}

std::vector<std::string> snapshot() {
  auto held = lock();
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    result.emplace_back(*entry);
  }
  return result;
}

IoResult<std::filesystem::path> current_dir() {
  auto held = lock();
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) {
    return std::unexpected(IoError::from_error_code(ec, "current directory"));
  }
  return dir;
}

IoResult<void> set_current_dir(const std::filesystem::path& dir) {
  auto held = lock();
  std::error_code ec;
  std::filesystem::current_path(dir, ec);
  if (ec) {
    return std::unexpected(IoError::from_error_code(ec, "change directory to " + dir.string()));
  }
  return {};
}

const std::filesystem::path& temp_dir() { return temp_dir_slot(); }

void set_time_zone(std::optional<std::string_view> tz) {
  auto held = lock();
  // TZ and tzset change under the same lock that local_mktime holds, so mktime never runs between
  // the two steps.
  if (tz) {
    ::setenv("TZ", std::string(*tz).c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace platform::env
