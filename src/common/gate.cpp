#include "common/gate.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "common/vrelery.hpp"
#include "platform/files.hpp"

namespace common::gate {

namespace {

// A gate holds one word and an address: far less than this.
constexpr std::size_t kGateMaxBytes = 256;

std::string open_text(std::string_view address) { return fmt::format("open {}", address); }
std::string closed_text(std::string_view address) { return fmt::format("closed {}", address); }

// Without a sibling to rename over it (the writers' turn still held, no room
// for one), the closed text is written over the open one, which it covers
// whole and outgrows: a sender that holds the gate sees its size change, and
// one reading it half-way finds neither text, and goes as for a gate it
// cannot tell.
bool close_in_place(const fs::path& path, const std::string& open, const std::string& closed) {
  auto fd = platform::files::open_regular_for_update(path);
  if (!fd) return false;
  auto text = platform::files::read_start(*fd, kGateMaxBytes);
  return text && *text == open && platform::files::write_start(*fd, closed);
}

}  // namespace

fs::path gate_path(const fs::path& perch) { return perch / ".gate"; }

ListenerGate ListenerGate::open(const fs::path& perch, std::string_view address,
                                platform::file_lock::Deadline deadline) {
  ListenerGate gate;
  std::error_code ec;
  gate.made_directory_ = fs::create_directory(perch, ec);
  const fs::path path = gate_path(perch);
  if (ec || !vrelery::atomic_write_string(path, open_text(address), deadline)) {
    // A stale gate must not speak for this listener.
    fs::remove(path, ec);
    if (gate.made_directory_) (void)platform::files::remove_empty_directory(perch);
    return ListenerGate();
  }
  gate.perch_ = perch;
  gate.address_ = std::string(address);
  return gate;
}

void ListenerGate::close(platform::file_lock::Deadline deadline) {
  if (!has_gate()) {
    return;
  }
  const fs::path path = gate_path(perch_);
  const std::string open = open_text(address_);
  const std::string closed = closed_text(address_);
  auto closed_it = vrelery::atomic_update_string(
      path, kGateMaxBytes, platform::files::FinalLink::Refuse,
      [&](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (text == open) return closed;
        return std::nullopt;
      },
      deadline);
  if (!closed_it && !close_in_place(path, open, closed)) {
    // Gone is safer than open: a sender that holds the gate sees it unnamed.
    auto text = platform::files::read_regular(path, kGateMaxBytes, platform::files::FinalLink::Refuse);
    std::error_code ec;
    if (text && *text == open) fs::remove(path, ec);
  }
}

void ListenerGate::remove(platform::file_lock::Deadline deadline) {
  if (!has_gate()) {
    return;
  }
  const fs::path path = gate_path(perch_);
  {
    // Under the writers' turn, so that a gate another listener writes
    // meanwhile is not the one removed.
    auto lock = vrelery::lock_atomic_writes(path, deadline);
    if (!lock) {
      return;
    }
    auto text = platform::files::read_regular(path, kGateMaxBytes, platform::files::FinalLink::Refuse);
    if (text && (*text == closed_text(address_) || *text == open_text(address_))) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
  if (made_directory_) {
    (void)platform::files::remove_empty_directory(perch_);
  }
  perch_.clear();
}

SenderGate SenderGate::look(const fs::path& perch, std::string_view address) {
  SenderGate gate;
  auto fd = platform::files::open_regular(gate_path(perch), platform::files::FinalLink::Refuse);
  if (!fd) {
    const int error = fd.error().os_error;
    gate.found_ = error == ENOENT || error == ENOTDIR ? Found::None : Found::Unknown;
    return gate;
  }
  auto text = platform::files::read_start(*fd, kGateMaxBytes);
  if (text && *text == open_text(address)) {
    gate.found_ = Found::Open;
    gate.fd_ = std::move(*fd);
    gate.open_size_ = text->size();
  } else if (text && *text == closed_text(address)) {
    gate.found_ = Found::Closed;
  } else {
    gate.found_ = Found::Unknown;
  }
  return gate;
}

bool SenderGate::still_open() const {
  if (found_ != Found::Open) {
    return false;
  }
  // A gate closed in place is longer than the open one it covers.
  auto status = platform::files::status_of(fd_);
  return status && status->links > 0 && status->size == open_size_;
}

}  // namespace common::gate
