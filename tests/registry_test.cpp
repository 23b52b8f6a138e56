#include "common/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "first_use.hpp"
#include "held_reader.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"

namespace registry_test {

namespace {

namespace registry = common::registry;
using platform::socket::SocketAddress;

SocketAddress address(std::string_view text) { return *SocketAddress::parse(text); }

TEST(Registry, SchemaTextAndJournalMode) {
  selfcheck::ScratchDir dir;
  auto db = registry::open_registry(dir.path());
  ASSERT_TRUE(db) << db.error().message;
  auto statement = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->step().value_or(false));
  EXPECT_EQ(statement->text_at(0),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->text_at(0), "wal");
}

// Lookups are the only connection to the file: the WAL and its index stay
// for the next one.
TEST(Registry, WalFilesStayBetweenConnections) {
  selfcheck::ScratchDir dir;
  ASSERT_TRUE(registry::register_agent("p", address("127.0.0.1:1111"), dir.path()));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".registry-wal"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".registry-shm"));
  EXPECT_EQ(registry::lookup_address("p", dir.path()), "127.0.0.1:1111");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".registry-wal"));
}

// Each write empties the WAL before its connection closes, so that lookups
// open on an empty one. A write that a reader kept from doing so is made
// good by the next call after the reader, a lookup included.
TEST(Registry, WritesLeaveTheWalEmpty) {
  selfcheck::ScratchDir dir;
  const auto wal = dir.path() / ".registry-wal";
  ASSERT_TRUE(registry::register_agent("p", address("127.0.0.1:1111"), dir.path()));
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  ASSERT_TRUE(registry::register_agent("q", address("127.0.0.1:2222"), dir.path()));
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  ASSERT_TRUE(registry::unregister_agent("p", dir.path()));
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  {
    held_reader::HeldReader reader(dir.path() / ".registry");
    ASSERT_TRUE(reader.held());
    ASSERT_TRUE(registry::register_agent("r", address("127.0.0.1:3333"), dir.path()));
    EXPECT_GT(std::filesystem::file_size(wal), 0u);
    ASSERT_EQ(reader.release(), "released");
  }
  EXPECT_EQ(registry::lookup_address("r", dir.path()), "127.0.0.1:3333");
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(registry::lookup_address("q", dir.path()), "127.0.0.1:2222");
}

TEST(Registry, SecondRegistrationReplacesTheRow) {
  selfcheck::ScratchDir dir;
  ASSERT_TRUE(registry::register_agent("p", address("127.0.0.1:1111"), dir.path()));
  ASSERT_TRUE(registry::register_agent("p", address("127.0.0.1:2222"), dir.path()));
  EXPECT_EQ(registry::lookup_address("p", dir.path()), "127.0.0.1:2222");
  EXPECT_EQ(registry::lookup_pid("p", dir.path()), platform::process::current_pid());
  auto db = registry::open_registry(dir.path());
  auto rows = db->prepare("SELECT COUNT(*), started FROM agents");
  ASSERT_TRUE(rows && rows->step().value_or(false));
  EXPECT_EQ(rows->int64_at(0), 1);
  auto started = rows->text_at(1);
  ASSERT_TRUE(started);  // a text, not a number
  EXPECT_TRUE(started->ends_with(" PST") || started->ends_with(" PDT") || started->ends_with(" PT"))
      << *started;
}

TEST(Registry, UnregisterAndMissingRows) {
  selfcheck::ScratchDir dir;
  EXPECT_EQ(registry::lookup_address("nobody", dir.path()), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("nobody", dir.path()), std::nullopt);
  ASSERT_TRUE(registry::register_agent("p", address("127.0.0.1:1111"), dir.path()));
  ASSERT_TRUE(registry::unregister_agent("p", dir.path()));
  EXPECT_EQ(registry::lookup_address("p", dir.path()), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("p", dir.path()), std::nullopt);
  EXPECT_TRUE(registry::unregister_agent("p", dir.path()));
}

TEST(Registry, MissingDirectory) {
  selfcheck::ScratchDir dir;
  const auto missing = dir.path() / "absent";
  EXPECT_EQ(registry::lookup_address("p", missing), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("p", missing), std::nullopt);
  EXPECT_FALSE(registry::register_agent("p", address("127.0.0.1:1"), missing));
  EXPECT_FALSE(registry::unregister_agent("p", missing));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Values another writer may have stored: only a text address and an integer
// pid in 0..4294967295 read back.
TEST(Registry, ValuesOfTheWrongTypeOrRangeReadAsNothing) {
  selfcheck::ScratchDir dir;
  auto db = registry::open_registry(dir.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(
      "INSERT INTO agents VALUES ('neg', '127.0.0.1:1', -1, 't');"
      "INSERT INTO agents VALUES ('big', '127.0.0.1:1', 4294967296, 't');"
      "INSERT INTO agents VALUES ('max', '127.0.0.1:1', 4294967295, 't');"
      "INSERT INTO agents VALUES ('txt', X'3132', 'abc', 't');"
      "INSERT INTO agents VALUES ('real', 5, 1.5, 't');"));
  EXPECT_EQ(registry::lookup_pid("neg", dir.path()), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("big", dir.path()), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("max", dir.path()), 4294967295u);
  EXPECT_EQ(registry::lookup_pid("txt", dir.path()), std::nullopt);
  EXPECT_EQ(registry::lookup_pid("real", dir.path()), std::nullopt);
  EXPECT_EQ(registry::lookup_address("txt", dir.path()), std::nullopt);  // a blob
  // TEXT affinity stores the number 5 as the text "5".
  EXPECT_EQ(registry::lookup_address("real", dir.path()), "5");
}

// Many first users of a fresh registry at once, forked or threads of this
// process: each registration waits its turn and is stored; none is refused
// as locked before it has waited the busy timeout.
TEST(Registry, EveryConcurrentFirstRegistrationStores) {
  for (auto run : {test_child::run_all, test_child::run_threads_together}) {
    auto tally = first_use::rounds(
        run,
        [](const std::filesystem::path& dir, int i) {
          return first_use::outcome(
              registry::register_agent("p" + std::to_string(i), address("127.0.0.1:1111"), dir));
        },
        [](const std::filesystem::path& dir) {
          auto db = registry::open_registry(dir);
          auto rows = db ? db->prepare("SELECT COUNT(*) FROM agents") : std::unexpected(db.error());
          return rows && rows->step().value_or(false) ? static_cast<int>(rows->int64_at(0).value_or(0)) : 0;
        });
    first_use::expect_every_use_served(tally);
  }
}

}  // namespace

}  // namespace registry_test
