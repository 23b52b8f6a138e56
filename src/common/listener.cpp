#include "common/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "common/id_validate.hpp"
#include "common/protocol.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/text.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace common::listener {

namespace {

using Clock = std::chrono::steady_clock;

// How soon a spool write that failed is tried again.
constexpr std::chrono::milliseconds kRetryPause{20};

std::uint32_t whole_millis(std::chrono::nanoseconds timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The frame of an accepted connection, read within kFrameReadLimit: a peer
// that stalls cannot hold the caller.
std::optional<std::string> read_frame(platform::socket::TcpStream& stream) {
  stream.set_read_deadline(Clock::now() + kFrameReadLimit);
  auto payload = protocol::read_message(stream);
  if (!payload) {
    return std::nullopt;
  }
  return std::move(*payload);
}

// Resets each connection, so that its sender learns its frame was not kept.
void reset_all(std::vector<platform::socket::TcpStream>& streams) {
  for (auto& stream : streams) stream.reset();
  streams.clear();
}

// Runs one step of the release; a failure of any kind (no memory, say) ends
// that step only.
template <typename Step>
void passing_over_failure(const Step& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

PerchListener::PerchListener(std::string id, fs::path registry_dir, fs::path info_path,
                             std::optional<std::uint32_t> timeout_ms,
                             platform::socket::TcpListener socket,
                             platform::socket::SocketAddress local_address, gate::ListenerGate gate)
    : id_(std::move(id)),
      registry_dir_(std::move(registry_dir)),
      info_path_(std::move(info_path)),
      timeout_ms_(timeout_ms),
      listener_(std::move(socket)),
      local_address_(local_address),
      gate_(std::move(gate)) {}

PerchListener::PerchListener(PerchListener&& other) noexcept
    : id_(std::move(other.id_)),
      registry_dir_(std::move(other.registry_dir_)),
      info_path_(std::move(other.info_path_)),
      timeout_ms_(other.timeout_ms_),
      listener_(std::move(other.listener_)),
      local_address_(other.local_address_),
      gate_(std::move(other.gate_)),
      released_(std::exchange(other.released_, true)) {}

PerchListener::~PerchListener() { release_on_drop(); }

std::expected<PerchListener, std::string> PerchListener::bind(std::string_view id,
                                                              std::chrono::nanoseconds timeout) {
  // The id becomes a directory name in the state tree.
  if (!id_validate::is_plain_component(id)) {
    return std::unexpected(id_validate::invalid_perch_id_text(id));
  }
  fs::path dir = vrelery::vrelery_dir();
  fs::path info = vrelery::info_json_path(id);
  auto socket = platform::socket::TcpListener::bind_loopback();
  if (!socket) {
    return std::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error().message));
  }
  auto address = socket->local_address();
  if (!address) {
    return std::unexpected(fmt::format("Failed to get local address: {}", address.error().message));
  }
  // The gate is open before the row names the address, so that a sender
  // that finds the row finds the gate. A writer of the gate that keeps its
  // turn past the wait leaves the listener without one.
  auto gate = gate::ListenerGate::open(dir / std::string(id), address->text(),
                                       Clock::now() + kReleaseLockWait);
  if (auto registered = registry::register_agent(id, *address, dir); !registered) {
    gate.remove(Clock::now() + kReleaseLockWait);
    return std::unexpected(
        fmt::format("Failed to register address: {}", registered.error().display()));
  }
  return PerchListener(std::string(id), std::move(dir), std::move(info), whole_millis(timeout),
                       std::move(*socket), *address, std::move(gate));
}

std::optional<std::string> PerchListener::blocking_until(Clock::time_point deadline) {
  const std::int64_t wait = timeout_ms_.value_or(kDefaultTimeoutMs);
  const auto now = Clock::now();
  std::int64_t left = 0;
  if (deadline > now) {
    left = std::min<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count(),
        std::numeric_limits<std::int32_t>::max());
  }
  const auto timeout = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::min(left, wait), 0, std::numeric_limits<std::int32_t>::max()));
  if (!poll_readable(listener_, timeout)) {
    return std::nullopt;
  }
  return accept_one();
}

bool PerchListener::poll_readable(const platform::socket::TcpListener& socket,
                                  std::int32_t timeout_ms) {
  return platform::socket::poll_readable(socket.fd(), timeout_ms);
}

std::optional<std::string> PerchListener::accept_one() {
  auto stream = listener_.accept();
  if (!stream) {
    return std::nullopt;
  }
  return read_frame(*stream);
}

std::optional<PerchListener::WriteFailure> PerchListener::spool_frames(const std::vector<std::string>& payloads,
                                                                       Clock::time_point marker_deadline) {
  try {
    std::vector<spool::Message> messages;
    messages.reserve(payloads.size());
    for (const std::string& payload : payloads) {
      const auto [from, body] = protocol::split_payload(payload);
      messages.push_back({from, body});
    }
    auto stored = spool::spool_messages(id_, messages, registry_dir_, marker_deadline);
    if (!stored) {
      return WriteFailure{stored.error().display(), stored.error().passes_by_waiting()};
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return WriteFailure{e.what(), false};  // no memory, say: the spool stores nothing
  }
}

void PerchListener::spool_queued_frames(Clock::time_point ceiling) {
  struct Open {
    platform::socket::TcpStream stream;
    protocol::FrameReader frame;
  };
  enum class Taking { Yes, Paused, No };
  std::vector<Open> open;
  std::vector<std::string> read;  // whole frames not yet stored
  std::vector<platform::socket::TcpStream> holding;  // their connections
  std::vector<int> fds;
  const std::size_t left = platform::process::descriptors_left();
  const std::size_t most =
      std::clamp<std::size_t>(left - std::min(left, kReleaseDescriptorReserve), 1, kReleaseMaxOpen);
  Taking taking = Taking::Yes;
  Clock::duration waited{};
  std::string failure;         // why the last write failed
  Clock::time_point failed_at;  // when it had failed
  bool given_up = false;        // a write failed as no wait can mend
  std::size_t dropped = 0;      // frames given up since then
  const auto store = [&](Clock::time_point marker_deadline) {
    if (!given_up) {
      auto error = spool_frames(read, marker_deadline);
      if (!error) {
        read.clear();
        holding.clear();  // each sender reads the end of its stream
        return;
      }
      failure = std::move(error->error);
      failed_at = Clock::now();
      if (error->passes_by_waiting) {
        return;
      }
      given_up = true;
      ceiling = std::min(ceiling, failed_at + kReleaseDropWindow);
    }
    dropped += read.size();
    read.clear();
    reset_all(holding);
  };
  while (Clock::now() < ceiling) {
    const bool patient = !given_up && waited < kFrameReadLimit;
    const std::size_t was_open = open.size();
    std::erase_if(open, [&](Open& connection) {
      try {
        auto frame = connection.frame.read_arrived(connection.stream);
        if (frame && *frame) {
          read.push_back(std::move(**frame));
          try {
            holding.push_back(std::move(connection.stream));
          } catch (...) {
            read.pop_back();
            throw;
          }
        } else if (!frame && !patient) {
          connection.stream.reset();  // given up before its frame was whole
        }
        return frame.has_value() || !patient;
      } catch (...) {
        connection.stream.reset();  // no memory for this frame: the connection is dropped
        return true;
      }
    });
    if (open.size() < was_open && taking == Taking::Paused) {
      taking = Taking::Yes;
    }
    if (!read.empty()) {
      store(std::min(ceiling, Clock::now() + kReleaseLockWait));
    }
    bool backlog_empty = false;
    while (taking == Taking::Yes && open.size() + read.size() < most && Clock::now() < ceiling) {
      auto next = listener_.accept_waiting();
      if (!next) {
        const int error = next.error().os_error;
        if (error == EMFILE || error == ENFILE) {
          taking = open.empty() ? Taking::No : Taking::Paused;
        } else if (error != ECONNABORTED && error != EINTR) {
          taking = Taking::No;
        }
      } else if (!*next) {
        backlog_empty = true;
        break;
      } else {
        open.push_back(Open{std::move(**next), {}});
      }
    }
    if (open.empty() && read.empty() && (backlog_empty || taking != Taking::Yes)) {
      break;
    }
    const auto start = Clock::now();
    auto until = ceiling;
    if (!read.empty()) {
      until = std::min(until, start + kRetryPause);  // a failed write is tried again soon
    } else if (!patient) {
      continue;  // each connection gets one more read of what has arrived
    }
    fds.clear();
    if (patient) {
      until = std::min(until, start + (kFrameReadLimit - waited));
      for (const Open& connection : open) fds.push_back(connection.stream.fd());
    }
    if (taking == Taking::Yes && open.size() + read.size() < most) fds.push_back(listener_.fd());
    platform::socket::wait_any_readable(fds, until);
    if (patient && !open.empty()) {
      waited += Clock::now() - start;
    }
  }
  if (!read.empty() && !given_up && failed_at < ceiling) {
    store(ceiling);  // the last try; its marker waits for no one
  }
  reset_all(holding);
  for (Open& connection : open) connection.stream.reset();
  if (const std::size_t lost = dropped + read.size(); lost > 0) {
    platform::console::err(fmt::format("[listener] perch {}: {} frames dropped, the spool could not be written: {}\n",
                                       id_, lost, failure));
  }
}

void PerchListener::release_on_drop() noexcept {
  if (released_) {
    return;
  }
  released_ = true;
  const auto ceiling = Clock::now() + kReleaseCeiling;
  const auto lock_deadline = [&] { return std::min(ceiling, Clock::now() + kReleaseLockWait); };
  // First of all: every sender that learns of the release from now on keeps
  // its message, and every frame queued by then is taken below.
  passing_over_failure([&] { gate_.close(lock_deadline()); });
  passing_over_failure([&] { (void)registry::unregister_agent(id_, registry_dir_); });
  passing_over_failure([&] { mark_info_pid_busy(info_path_, lock_deadline()); });
  passing_over_failure([&] { spool_queued_frames(ceiling); });
  listener_.close();
  passing_over_failure([&] { gate_.remove(lock_deadline()); });
}

void mark_info_pid_busy(const fs::path& info_path, platform::file_lock::Deadline deadline) {
  // The update reads only a plain file of at most kRecordMaxBytes: a link,
  // FIFO or device in the record's place is refused unopened.
  (void)vrelery::atomic_update_string(
      info_path, vrelery::kRecordMaxBytes, platform::files::FinalLink::Refuse,
      [](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text || !text::is_valid_utf8(*text)) {
          return std::nullopt;
        }
        auto record = types::InfoJson::from_json(*text);
        if (!record) {
          return std::nullopt;
        }
        record->pid = std::string("BUSY");
        return record->to_json();
      },
      deadline);
}

}  // namespace common::listener
