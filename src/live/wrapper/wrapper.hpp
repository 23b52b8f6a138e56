// The psyche wrapper's state record and rules: the next pulse period, the
// outstanding-pulses block read from the alarm cache, and the constants shared
// with the poll command.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/handoff.hpp"

namespace live::wrapper {

// The poll command's exit code that tells the wrapper to defer.
inline constexpr std::int32_t POLL_EXIT_DEFER = 2;
// Set for the processes the wrapper starts; read by the poll command.
inline constexpr std::string_view UNDER_WRAPPER_ENV = common::handoff::UNDER_WRAPPER_ENV;

// The state of one wrapper loop.
struct PsycheWrapperState {
  std::string self_id;       // the live agent; names pulses/<self_id>.json
  std::string psyche_id;     // "<self_id>-psyche"
  std::string session_uuid;  // empty at start; kept by the loop
  std::string session_name;
  std::filesystem::path log_path;
  std::filesystem::path exe_path;
  std::string launch_command;
  std::optional<std::uint64_t> pulse_override;  // seconds, for the next pulse only
  std::chrono::steady_clock::time_point started;
  std::uint64_t period = 0;  // the regular pulse period, seconds
  std::uint32_t gen = 0;
  std::uint32_t restarts = 0;
  bool fresh_launch = false;
};

// Takes the one-shot override out of the state and returns it, else `period`.
std::uint64_t select_pulse_period(PsycheWrapperState& state);

// The outstanding-pulses block of the reminders in pulses/<self_id>.json that
// are still due in the future; the empty text when there is none (a missing
// or malformed cache, or a self_id that is not one path component, included).
std::string build_passive_ctx(const PsycheWrapperState& state);

}  // namespace live::wrapper
