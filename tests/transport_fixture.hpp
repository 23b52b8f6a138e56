// Fixtures shared by the transport tests: a private state root and a
// connected loopback pair.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "common/listener.hpp"
#include "platform/env.hpp"
#include "platform/socket.hpp"
#include "selfcheck/check.hpp"

namespace transport_test {

// ZYK_HOME pointed at a scratch directory for the test's lifetime.
struct ScratchHome : selfcheck::ScratchHome {
  std::filesystem::path vrelery() const { return path() / "vrelery"; }
};

// While it lives, ZYK_HOME names a directory beneath a regular file in
// `home`: the state root cannot be made, so vrelery_dir() and every path of
// the state tree stop the program.
class UnmakeableStateRoot {
 public:
  explicit UnmakeableStateRoot(const std::filesystem::path& home) {
    selfcheck::write_file(home / "not-a-directory", "");
    platform::env::set("ZYK_HOME", (home / "not-a-directory" / "root").string());
  }

 private:
  selfcheck::EnvGuard guard_{"ZYK_HOME"};
};

struct Pair {
  platform::socket::TcpStream client;
  platform::socket::TcpStream server;
};

// A client connected to a fresh loopback listener, and the accepted end.
inline Pair connected_pair() {
  auto listener = platform::socket::TcpListener::bind_loopback();
  EXPECT_TRUE(listener.has_value());
  auto address = listener->local_address();
  auto client = platform::socket::TcpStream::connect(*address, std::chrono::seconds(2));
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
  EXPECT_TRUE(platform::socket::poll_readable(listener->fd(), 2000));
  auto server = listener->accept();
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().message);
  return Pair{std::move(*client), std::move(*server)};
}

// A perch listener bound to `id`; nothing, with a test failure, when binding fails.
inline std::optional<common::listener::PerchListener> bind_listener(
    std::string_view id, std::chrono::milliseconds timeout = std::chrono::milliseconds(500)) {
  auto listener = common::listener::PerchListener::bind(id, timeout);
  EXPECT_TRUE(listener) << (listener ? "" : listener.error());
  if (!listener) return std::nullopt;
  return std::move(*listener);
}

// A connection to `listener`'s address.
inline platform::socket::TcpStream connect_to(const common::listener::PerchListener& listener) {
  auto stream = platform::socket::TcpStream::connect(listener.local_address(), std::chrono::seconds(2));
  EXPECT_TRUE(stream);
  return std::move(*stream);
}

}  // namespace transport_test
