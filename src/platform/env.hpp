// The process environment and the current directory. Both belong to the whole
// process while checks run on parallel threads, so every read and write goes
// through here, under one mutex; nothing else calls getenv, setenv or chdir.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::env {

// Call once at start-up, before any thread: reads the temporary directory and
// runs tzset, so that later library calls need not read the environment.
void init_process();

// The variable's value when it is set and is valid UTF-8; nothing otherwise.
std::optional<std::string> get(std::string_view name);
// The variable's bytes when it is set, whatever they are.
std::optional<std::string> get_raw(std::string_view name);
// Sets the variable (any bytes but NUL).
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

// "NAME=value" of every variable, taken under the lock: the environment of a
// child process.
std::vector<std::string> snapshot();

IoResult<std::filesystem::path> current_dir();
IoResult<void> set_current_dir(const std::filesystem::path& dir);

// The system's temporary directory as read by init_process().
const std::filesystem::path& temp_dir();

// Sets TZ (or removes it, for nullopt) and re-reads the zone rules.
void set_time_zone(std::optional<std::string_view> tz);

// The lock behind all of the above, for the few library calls that read the
// environment themselves (mktime re-reads TZ): hold it around such a call.
std::unique_lock<std::mutex> lock();

}  // namespace platform::env
