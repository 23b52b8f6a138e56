#include "common/registry.hpp"

#include "common/time.hpp"
#include "platform/process.hpp"

namespace common::registry {

namespace {

// The registry is written once per listener start and stop and read on
// every delivery. Each first connection reads the whole WAL and rebuilds its
// index, which costs a lookup as much again when the WAL holds even one page,
// so every write empties it before its connection closes: lookups open on
// an empty WAL, and the writer pays the checkpoint's flushes.
constexpr sqlite::WalBound kWalBound{.checkpoint_pages = 1, .size_limit_bytes = 64 * 1024};

}  // namespace

DbResult<Database> open_registry(const fs::path& dir) {
  VREL_TRY_ASSIGN(Database db, Database::open(dir / ".registry"));
  VREL_TRY(db.set_wal_and_busy_timeout(kWalBound));
  VREL_TRY(db.exec(kCreateTable));
  return db;
}

DbResult<void> register_agent(std::string_view id, const platform::socket::SocketAddress& address,
                              const fs::path& dir) {
  VREL_TRY_ASSIGN(Database db, open_registry(dir));
  const std::string started = time::current_pt_timestamp();
  const std::string address_text = address.text();
  const auto pid = static_cast<std::int64_t>(platform::process::current_pid());
  VREL_TRY(db.execute("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
                      {id, std::string_view(address_text), pid, std::string_view(started)}));
  return {};
}

namespace {

// The one row of `sql` for `id`, read by `read`; nothing on any failure.
template <typename Read>
auto lookup(std::string_view sql, std::string_view id, const fs::path& dir, Read read)
    -> decltype(read(std::declval<const sqlite::Statement&>())) {
  auto db = open_registry(dir);
  if (!db) {
    return std::nullopt;
  }
  auto statement = db->prepare(sql);
  if (!statement || !statement->bind({id})) {
    return std::nullopt;
  }
  auto row = statement->step();
  if (!row || !*row) {
    return std::nullopt;
  }
  return read(*statement);
}

}  // namespace

std::optional<std::string> lookup_address(std::string_view id, const fs::path& dir) {
  return lookup("SELECT address FROM agents WHERE id = ?1", id, dir,
                [](const sqlite::Statement& row) { return row.text_at(0); });
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const fs::path& dir) {
  return lookup("SELECT pid FROM agents WHERE id = ?1", id, dir,
                [](const sqlite::Statement& row) -> std::optional<std::uint32_t> {
                  auto value = row.int64_at(0);
                  if (!value || *value < 0 || *value > 4294967295LL) {
                    return std::nullopt;
                  }
                  return static_cast<std::uint32_t>(*value);
                });
}

DbResult<void> unregister_agent(std::string_view id, const fs::path& dir) {
  VREL_TRY_ASSIGN(Database db, open_registry(dir));
  VREL_TRY(db.execute("DELETE FROM agents WHERE id = ?1", {id}));
  return {};
}

}  // namespace common::registry
