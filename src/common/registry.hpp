// The agents registry: which perch listens on which loopback address, in
// which process, since when. One SQLite file `.registry` in the given
// directory; every call opens and closes its own connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"
#include "platform/socket.hpp"

namespace common::registry {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::DbError;
using sqlite::DbResult;

inline constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

// Opens `dir`/.registry (creating the file, never the directory), WAL kept
// between connections, busy timeout 5000 ms, table created when missing.
DbResult<Database> open_registry(const fs::path& dir);

// Replaces the row of `id` with the address, the own process id and the
// local time stamp.
DbResult<void> register_agent(std::string_view id, const platform::socket::SocketAddress& address,
                              const fs::path& dir);

// The recorded address text; nothing on any failure or a non-text value.
std::optional<std::string> lookup_address(std::string_view id, const fs::path& dir);

// The recorded process id; nothing on any failure, a non-integer value or
// one outside 0..4294967295.
std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& dir);

// Deletes the row of `id` (no row is no error).
DbResult<void> unregister_agent(std::string_view id, const fs::path& dir);

}  // namespace common::registry
