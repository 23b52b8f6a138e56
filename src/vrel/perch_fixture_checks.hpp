// Fixtures shared by the session-hook checks: a private state root under a
// module lock, and fixture perch records.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"

namespace vrel::checks {

// A pid that names no process here (above the kernel's largest pid): the
// cleanup ends the process its records name.
inline constexpr std::uint32_t kNoProcessPid = 4194305;

// The module lock; ZYK_HOME and `other` noted; ZYK_HOME pointed at a fresh
// scratch directory and `other` removed. Restored in reverse order.
struct ScratchStateRoot {
  selfcheck::Held held;
  selfcheck::EnvGuard guard;
  selfcheck::ScratchDir scratch;

  ScratchStateRoot(selfcheck::ModuleLock& lock, std::string_view other)
      : held(selfcheck::hold(lock)), guard{"ZYK_HOME", other} {
    platform::env::set("ZYK_HOME", scratch.path().native());
    platform::env::unset(other);
  }
};

// <vrelery>/<id>/info.json: a compact record started at the epoch, mode
// "test", the fixture pid, the session id and state given.
inline void write_test_info(std::string_view id, std::string_view session_id,
                            common::types::PerchState state) {
  common::types::InfoJson record;
  record.vrel_id = id;
  record.started = "1970-01-01T00:00:00+00:00";
  record.mode = "test";
  record.pid = kNoProcessPid;
  record.session_id = session_id;
  record.state = state;
  std::filesystem::create_directories(common::vrelery::perch_dir(id));
  selfcheck::write_file(common::vrelery::info_json_path(id), record.to_json());
}

// An empty ready file for the perch.
inline void write_test_ready(std::string_view id) {
  std::filesystem::create_directories(common::vrelery::perch_dir(id));
  selfcheck::write_file(common::vrelery::ready_file(id), "");
}

}  // namespace vrel::checks
