// The terminal multiplexer kovrat.exe in the state tree's bin directory: the
// finder of the executable and the frame of an incoming message.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace common::kovrat {

struct Kovrat {
  std::filesystem::path exe_path;

  // bin_dir()/kovrat.exe when it exists; else NotFound, "kovrat.exe not
  // found at {}".
  static platform::IoResult<Kovrat> create();
};

// "--- [INCOMING] message from {from} ---\n{body}"
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace common::kovrat
