#include "common/spool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "first_use.hpp"
#include "held_reader.hpp"
#include "common/stop.hpp"
#include "common/vrelery.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "transport_fixture.hpp"

extern char** environ;

namespace spool_test {

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using common::sqlite::Database;
using transport_test::ScratchHome;

constexpr std::string_view kPerch = "test-perch";

Database open(const fs::path& root) {
  auto db = spool::open_spool(kPerch, root);
  EXPECT_TRUE(db) << (db ? "" : db.error().message);
  return std::move(*db);
}

std::int64_t count(Database& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  EXPECT_TRUE(statement && statement->step().value_or(false)) << sql;
  return statement->int64_at(0).value_or(-1);
}

// Whether the spool's clock stayed in one second while `body` ran, so that
// the "now" the test reads and the one the spool reads agree. Waits for the
// start of a fresh second first when less than half of the current one is left.
bool within_one_second(const std::function<void()>& body) {
  using namespace std::chrono;
  auto fraction = system_clock::now().time_since_epoch() % seconds(1);
  if (fraction > milliseconds(500)) {
    std::this_thread::sleep_for(seconds(1) - fraction + milliseconds(5));
  }
  const std::int64_t start = spool::now_epoch();
  body();
  return spool::now_epoch() == start;
}

TEST(Spool, ExpiryBoundary) {
  using Op = std::function<std::size_t(const fs::path&)>;
  const std::map<std::string, Op> drains = {
      {"drain_all", [](const fs::path& r) { return spool::drain_all(kPerch, r)->size(); }},
      {"drain_non_deferred", [](const fs::path& r) { return spool::drain_non_deferred(kPerch, r)->size(); }},
      {"drain_one", [](const fs::path& r) { return spool::drain_one(kPerch, r)->has_value() ? 1u : 0u; }},
      {"peek_all", [](const fs::path& r) { return spool::peek_all(kPerch, r)->size(); }},
  };
  struct Case {
    std::int64_t age, ttl;
    bool alive;
  };
  const Case cases[] = {{11, 10, false}, {10, 10, true}, {1000, -5, true}, {1000, 0, true}};
  for (const auto& [name, drain] : drains) {
    for (const auto& c : cases) {
      const std::string label = name + " age " + std::to_string(c.age) + " ttl " + std::to_string(c.ttl);
      // A loaded machine may carry a try across a second's edge, which moves
      // the boundary under it; such a try is made again.
      std::int64_t pending = -1, drained = -1, kept = -1;
      int tries = 0;
      bool settled = false;
      while (!settled && tries++ < 5) {
        selfcheck::ScratchDir root;
        settled = within_one_second([&] {
          {
            auto db = open(root.path());
            ASSERT_TRUE(db.execute(
                "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'x', ?1, ?2)",
                {spool::now_epoch() - c.age, c.ttl}));
          }
          pending = *spool::pending_count(kPerch, root.path());
          drained = static_cast<std::int64_t>(drain(root.path()));
          auto db = open(root.path());
          kept = count(db, "SELECT COUNT(*) FROM messages");
        });
      }
      ASSERT_TRUE(settled) << label << ": no try stayed within one second";
      EXPECT_EQ(pending, c.alive ? 1 : 0) << label;
      EXPECT_EQ(drained, c.alive ? 1 : 0) << label;
      EXPECT_EQ(kept, c.alive ? 1 : 0) << label;
    }
  }
}

TEST(Spool, OldTableGainsTheColumnsOnOpen) {
  selfcheck::ScratchDir root;
  fs::create_directories(root.path() / kPerch);
  {
    auto db = Database::open(root.path() / kPerch / "spool.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'old one', 1);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'old two', 2);"));
  }
  EXPECT_EQ(*spool::pending_count_non_deferred(kPerch, root.path()), 2);
  { auto again = open(root.path()); }
  EXPECT_EQ(*spool::drain_all(kPerch, root.path()),
            (std::vector<std::string>{"__REPLY_TO__:alice\nold one", "old two"}));
  auto db = open(root.path());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name IN ('delivered', 'deferred')"), 2);
}

TEST(Spool, SchemaText) {
  selfcheck::ScratchDir root;
  auto db = open(root.path());
  auto statement = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'messages'");
  ASSERT_TRUE(statement && statement->step().value_or(false));
  EXPECT_EQ(statement->text_at(0),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        )");
}

// Rows another writer stored: a blob where a text belongs, or a text that is
// not UTF-8. The drains of all rows and the peek pass over them (they stay
// pending), drain_one reports the oldest.
TEST(Spool, UnreadableRows) {
  struct Case {
    std::string_view label;
    std::string from, body;
    bool from_blob;
    std::string_view error;
  };
  const Case cases[] = {
      {"blob sender", std::string(1, '\0'), "blob sender", true,
       "Invalid column type Blob at index: 1, name: from_id"},
      {"sender not UTF-8", "al\xFFice", "hello", false,
       "Invalid UTF-8 text at index: 1, name: from_id: invalid utf-8 sequence of 1 bytes from index 2"},
      {"body not UTF-8", "alice", "hel\xC3", false,
       "Invalid UTF-8 text at index: 2, name: body: incomplete utf-8 byte sequence from index 3"},
      {"body a surrogate", "", "\xED\xA0\x80", false,
       "Invalid UTF-8 text at index: 2, name: body: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    selfcheck::ScratchDir root;
    { auto made = open(root.path()); }
    // Through the C API, as another program would store them: SQLite keeps
    // the bytes of a text as given.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((root.path() / kPerch / "spool.db").c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, 1)", -1,
                                 &insert, nullptr),
              SQLITE_OK);
    if (c.from_blob) {
      sqlite3_bind_blob(insert, 1, c.from.data(), static_cast<int>(c.from.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text(insert, 1, c.from.data(), static_cast<int>(c.from.size()), SQLITE_TRANSIENT);
    }
    sqlite3_bind_text(insert, 2, c.body.data(), static_cast<int>(c.body.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_finalize(insert);
    EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO messages (from_id, body, created_at) VALUES ('bob', 'fine', 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);

    auto peek = spool::peek_all(kPerch, root.path());
    ASSERT_TRUE(peek) << c.label;
    ASSERT_EQ(peek->size(), 1u) << c.label;
    EXPECT_EQ((*peek)[0].body, "fine") << c.label;
    auto one = spool::drain_one(kPerch, root.path());
    ASSERT_FALSE(one) << c.label;
    EXPECT_EQ(one.error().message, c.error) << c.label;
    EXPECT_EQ(*spool::drain_all(kPerch, root.path()), std::vector<std::string>{"__REPLY_TO__:bob\nfine"})
        << c.label;
    EXPECT_EQ(*spool::drain_non_deferred(kPerch, root.path()), std::vector<std::string>{}) << c.label;
    EXPECT_EQ(*spool::pending_count(kPerch, root.path()), 1) << c.label;
    auto db = open(root.path());
    EXPECT_EQ(count(db, "SELECT delivered FROM messages WHERE id = 1"), 0) << c.label;
  }
}

// A text that could never be read back is refused before anything is
// opened or created.
TEST(Spool, RefusesTextsThatAreNotUtf8) {
  struct Case {
    std::string_view from, body, error;
  };
  const Case cases[] = {
      {"", "a\xFF", "message body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"al\xC3", "hello", "sender id is not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    selfcheck::ScratchDir root;
    for (auto store : {spool::spool_message, spool::spool_message_deferred}) {
      auto stored = store(kPerch, c.from, c.body, root.path());
      ASSERT_FALSE(stored) << c.error;
      EXPECT_EQ(stored.error().message, c.error);
    }
    EXPECT_TRUE(fs::is_empty(root.path())) << c.error;
  }
}

// The module's own statements read through the two partial indexes the open
// creates, never by a scan of the whole table, so that their cost does not
// grow with the delivered rows kept.
TEST(Spool, StatementsReadThroughThePartialIndexes) {
  selfcheck::ScratchDir root;
  auto db = open(root.path());
  auto indexes = db.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name");
  ASSERT_TRUE(indexes);
  std::vector<std::pair<std::string, std::string>> found;
  while (indexes->step().value_or(false)) {
    found.emplace_back(indexes->text_at(0).value_or(""), indexes->text_at(1).value_or(""));
  }
  EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                       {"messages_expiry",
                        "CREATE INDEX messages_expiry ON messages (created_at + ttl_seconds) WHERE ttl_seconds > 0"},
                       {"messages_pending", "CREATE INDEX messages_pending ON messages (id) WHERE delivered = 0"},
                   }));
  struct Case {
    std::string_view sql, index;
  };
  const Case cases[] = {
      {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC", "messages_pending"},
      {"SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC",
       "messages_pending"},
      {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1", "messages_pending"},
      {"SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
       "messages_pending"},
      {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)",
       "messages_pending"},
      {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR created_at + "
       "ttl_seconds >= ?1)",
       "messages_pending"},
      {"DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1", "messages_expiry"},
  };
  for (const auto& c : cases) {
    auto plan = db.prepare("EXPLAIN QUERY PLAN " + std::string(c.sql));
    ASSERT_TRUE(plan) << c.sql;
    std::string steps;
    while (plan->step().value_or(false)) {
      steps += plan->text_at(3).value_or("") + "; ";
    }
    EXPECT_NE(steps.find(" INDEX " + std::string(c.index)), std::string::npos) << c.sql << "\n" << steps;
    EXPECT_EQ(steps.find("SCAN messages; "), std::string::npos) << c.sql << "\n" << steps;
  }
}

// Each operation is the only connection to its file: the WAL and its index
// stay for the next one (no checkpoint and flush at every close), and the
// WAL stays short however many messages go through.
TEST(Spool, WalIsKeptBetweenConnectionsAndStaysShort) {
  selfcheck::ScratchDir root;
  const fs::path file = root.path() / kPerch / "spool.db";
  constexpr int kMessages = 120;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(spool::spool_message(kPerch, "alice", "a message of some length", root.path()));
    if (i == 0) {
      EXPECT_TRUE(fs::exists(file.string() + "-wal"));
      EXPECT_TRUE(fs::exists(file.string() + "-shm"));
    }
  }
  EXPECT_LE(fs::file_size(file.string() + "-wal"), 1024u * 1024u);
  EXPECT_EQ(*spool::pending_count(kPerch, root.path()), kMessages);
  EXPECT_EQ(spool::drain_all(kPerch, root.path())->size(), std::size_t{kMessages});
  // A plain connection of another program reads the same rows.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM messages WHERE delivered = 1", -1, &select, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(select, 0), kMessages);
  sqlite3_finalize(select);
  sqlite3_close(raw);
}

// Pages in the WAL of `file`, as its size tells.
std::uintmax_t wal_pages(const fs::path& file) {
  const auto bytes = fs::file_size(file.string() + "-wal");
  return bytes < 32 ? 0 : (bytes - 32) / (4096 + 24);
}

// A reader that held the WAL kept every store's checkpoint from emptying it;
// once it has gone, the first call of any kind brings the WAL back under its
// bound of 128 pages, so that later calls do not each read it whole.
TEST(Spool, FirstCallAfterALongReaderBringsTheWalUnderItsBound) {
  using Call = std::function<bool(const fs::path&)>;
  const std::vector<std::int64_t> first = {1};
  const std::vector<std::pair<std::string, Call>> calls = {
      {"pending_count", [](const fs::path& root) { return spool::pending_count(kPerch, root).has_value(); }},
      {"pending_count_non_deferred",
       [](const fs::path& root) { return spool::pending_count_non_deferred(kPerch, root).has_value(); }},
      {"peek_all", [](const fs::path& root) { return spool::peek_all(kPerch, root).has_value(); }},
      {"drain_one", [](const fs::path& root) { return spool::drain_one(kPerch, root).has_value(); }},
      {"drain_all", [](const fs::path& root) { return spool::drain_all(kPerch, root).has_value(); }},
      {"drain_non_deferred", [](const fs::path& root) { return spool::drain_non_deferred(kPerch, root).has_value(); }},
      {"mark_delivered", [&](const fs::path& root) { return spool::mark_delivered(kPerch, first, root).has_value(); }},
      {"spool_message", [](const fs::path& root) { return spool::spool_message(kPerch, "bob", "x", root).has_value(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    selfcheck::ScratchDir root;
    const fs::path file = root.path() / kPerch / "spool.db";
    ASSERT_TRUE(spool::spool_message(kPerch, "alice", "before the reader", root.path()));
    {
      held_reader::HeldReader reader(file);
      ASSERT_TRUE(reader.held());
      for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(spool::spool_message(kPerch, "alice", "under the reader", root.path()));
      }
      ASSERT_GE(wal_pages(file), 128u);
      ASSERT_EQ(reader.release(), "released");
    }
    ASSERT_TRUE(call(root.path()));
    EXPECT_LT(wal_pages(file), 128u);
    auto db = open(root.path());
    EXPECT_GE(count(db, "SELECT COUNT(*) FROM messages"), 61);
  }
}

// A mark that fails part-way leaves every row of the drain pending.
TEST(Spool, FailedDrainMarksNothing) {
  selfcheck::ScratchDir root;
  {
    auto db = open(root.path());
    ASSERT_TRUE(db.exec(
        "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'one', 1);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'two', 1);"
        "CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN old.body = 'two' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  EXPECT_FALSE(spool::drain_all(kPerch, root.path()));
  EXPECT_EQ(*spool::pending_count(kPerch, root.path()), 2);
  const std::vector<std::int64_t> ids = {1, 2};
  EXPECT_FALSE(spool::mark_delivered(kPerch, ids, root.path()));
  EXPECT_EQ(*spool::pending_count(kPerch, root.path()), 2);
}

TEST(Spool, DrainOneTakesDeferredRowsOldestFirst) {
  selfcheck::ScratchDir root;
  {
    auto db = open(root.path());
    ASSERT_TRUE(db.exec(
        "INSERT INTO messages (from_id, body, created_at, deferred) VALUES ('a', 'first', 1, 1);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'second', 1);"));
  }
  EXPECT_EQ(*spool::drain_one(kPerch, root.path()), "__REPLY_TO__:a\nfirst");
  EXPECT_EQ(*spool::drain_one(kPerch, root.path()), "second");
  EXPECT_EQ(*spool::drain_one(kPerch, root.path()), std::nullopt);
}

TEST(Spool, MarkDeliveredIgnoresUnknownAndRepeatedIds) {
  selfcheck::ScratchDir root;
  {
    auto db = open(root.path());
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('', 'x', 1);"
                        "INSERT INTO messages (from_id, body, created_at) VALUES ('', 'y', 1);"));
  }
  const std::vector<std::int64_t> ids = {99, 1, 1};
  EXPECT_TRUE(spool::mark_delivered(kPerch, ids, root.path()));
  auto rows = spool::peek_all(kPerch, root.path());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "y");
}

TEST(Spool, NeverWrittenSpool) {
  selfcheck::ScratchDir root;
  EXPECT_TRUE(spool::mark_delivered("fresh", {}, root.path()));
  EXPECT_FALSE(fs::exists(root.path() / "fresh"));
  EXPECT_EQ(*spool::pending_count("fresh", root.path()), 0);
  EXPECT_TRUE(fs::exists(root.path() / "fresh" / "spool.db"));
}

TEST(Spool, RefusesIdsThatAreNotOnePathComponent) {
  selfcheck::ScratchDir root;
  fs::create_directories(root.path() / "inner");
  const fs::path inner = root.path() / "inner";
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "../up"}) {
    auto db = spool::open_spool(id, inner);
    ASSERT_FALSE(db) << id;
    EXPECT_EQ(db.error().message, "invalid perch id '" + std::string(id) + "': must be one path component");
    EXPECT_FALSE(spool::spool_message(id, "", "x", inner)) << id;
  }
  EXPECT_FALSE(spool::open_spool(std::string_view("a\0b", 3), inner));
  EXPECT_TRUE(fs::is_empty(inner));
  EXPECT_FALSE(fs::exists(root.path() / "up"));
}

TEST(Spool, MarkerGoesToTheStateTreeAfterAStoredRowOnly) {
  ScratchHome home;
  const fs::path vrelery = common::vrelery::vrelery_dir();
  // Root is the state tree: the marker is written beside the spool.
  ASSERT_TRUE(spool::spool_message("p1", "", "x", vrelery));
  EXPECT_TRUE(fs::exists(vrelery / "p1" / ".has-messages"));
  ASSERT_TRUE(spool::spool_message_deferred("p2", "", "x", vrelery));
  EXPECT_TRUE(fs::exists(vrelery / "p2" / ".has-messages"));
  // Another root: the state tree has no such perch, so no marker anywhere.
  selfcheck::ScratchDir other;
  ASSERT_TRUE(spool::spool_message("p3", "", "x", other.path()));
  EXPECT_FALSE(fs::exists(other.path() / "p3" / ".has-messages"));
  EXPECT_FALSE(fs::exists(vrelery / "p3"));
  // A failed store writes none.
  fs::create_directories(vrelery / "p4" / "spool.db");
  EXPECT_FALSE(spool::spool_message("p4", "", "x", vrelery));
  EXPECT_FALSE(fs::exists(vrelery / "p4" / ".has-messages"));
}

// The marker's step after the rows are stored stops the program (the state
// root can no longer be made): each writer still reports its rows stored,
// and they are there once.
TEST(Spool, AStoredWriteStaysStoredWhenItsMarkerStops) {
  const spool::Message two[] = {{"alice", "one"}, {"", "two"}};
  struct Case {
    std::string_view label;
    std::function<common::sqlite::DbResult<void>(const fs::path&)> store;
    std::int64_t rows;
  };
  const Case cases[] = {
      {"spool_message", [](const fs::path& root) { return spool::spool_message(kPerch, "a", "x", root); }, 1},
      {"spool_message_deferred",
       [](const fs::path& root) { return spool::spool_message_deferred(kPerch, "a", "x", root); }, 1},
      {"spool_messages", [&](const fs::path& root) { return spool::spool_messages(kPerch, two, root); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchHome home;
    selfcheck::ScratchDir root;
    transport_test::UnmakeableStateRoot unmakeable(home.path());
    ASSERT_THROW(common::vrelery::vrelery_dir(), common::Stop);
    common::sqlite::DbResult<void> stored;
    EXPECT_NO_THROW(stored = c.store(root.path()));
    EXPECT_TRUE(stored);
    auto db = open(root.path());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages"), c.rows);
  }
}

// The rows of each perch's spool as the inserts leave them.
std::vector<std::string> stored_rows(std::string_view id, const fs::path& root) {
  auto db = spool::open_spool(id, root);
  EXPECT_TRUE(db);
  std::vector<std::string> rows;
  if (!db) return rows;
  auto statement = db->prepare(
      "SELECT id, from_id, body, created_at > 0, ttl_seconds, delivered, deferred FROM messages ORDER BY id");
  EXPECT_TRUE(statement);
  while (statement && statement->step().value_or(false)) {
    rows.push_back(fmt::format("{} {} {} {} {} {} {}", statement->int64_at(0).value_or(-1),
                               statement->text_at(1).value_or("?"), statement->text_at(2).value_or("?"),
                               statement->int64_at(3).value_or(-1), statement->int64_at(4).value_or(-1),
                               statement->int64_at(5).value_or(-1), statement->int64_at(6).value_or(-1)));
  }
  return rows;
}

// A batch is stored as spool_message stores each of its messages, in one
// transaction: a row that fails leaves none of the batch and no marker, and
// a text that spool_message would refuse refuses the batch unopened.
TEST(Spool, BatchIsStoredAsSingleMessagesAllOrNone) {
  ScratchHome home;
  const fs::path vrelery = common::vrelery::vrelery_dir();
  const spool::Message batch[] = {{"alice", "one"}, {"", "two"}, {"bob", "three"}};
  ASSERT_TRUE(spool::spool_messages("batch", batch, vrelery));
  for (const auto& message : batch) ASSERT_TRUE(spool::spool_message("single", message.from, message.body, vrelery));
  EXPECT_EQ(stored_rows("batch", vrelery), stored_rows("single", vrelery));
  EXPECT_EQ(stored_rows("batch", vrelery).size(), 3u);
  EXPECT_TRUE(fs::exists(vrelery / "batch" / ".has-messages"));

  {
    auto db = spool::open_spool("refused", vrelery);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.body = 'poison' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  const spool::Message poisoned[] = {{"a", "before"}, {"a", "poison"}, {"a", "after"}};
  auto refused = spool::spool_messages("refused", poisoned, vrelery);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused");
  EXPECT_TRUE(stored_rows("refused", vrelery).empty());
  EXPECT_FALSE(fs::exists(vrelery / "refused" / ".has-messages"));

  const spool::Message invalid[] = {{"a", "fine"}, {"a", "bad \xFF"}};
  EXPECT_FALSE(spool::spool_messages("invalid", invalid, vrelery));
  EXPECT_FALSE(fs::exists(vrelery / "invalid"));
  EXPECT_TRUE(spool::spool_messages("empty", {}, vrelery));
  EXPECT_FALSE(fs::exists(vrelery / "empty"));
}

// ---- Several processes on one spool ---------------------------------------

constexpr int kWriters = 4;
constexpr int kDrainers = 3;
constexpr int kPerWriter = 40;
constexpr std::string_view kChildVar = "VREL_SPOOL_TEST_CHILD";

// Re-runs this program as a child that runs only the Child test below.
pid_t spawn_child(const std::string& role) {
  std::vector<std::string> env = platform::env::snapshot();
  env.push_back(std::string(kChildVar) + "=" + role);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=SpoolProcesses.Child";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Child roles: "write <root> <n>" stores kPerWriter messages; "drain <root>
// <n>" drains in turns of all, non-deferred and one until <root>/done exists
// and a last drain finds nothing, writing what it took to <root>/drained-<n>.
TEST(SpoolProcesses, Child) {
  auto role = platform::env::get(kChildVar);
  if (!role) {
    GTEST_SKIP() << "runs only as a child of SpoolProcesses.EveryMessageDrainedOnce";
  }
  std::istringstream words(*role);
  std::string kind, root_text;
  int index = 0;
  words >> kind >> root_text >> index;
  const fs::path root(root_text);
  if (kind == "write") {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string body = fmt::format("w{}-{}", index, i);
      auto stored = i % 3 == 0 ? spool::spool_message_deferred(kPerch, "", body, root)
                               : spool::spool_message(kPerch, "", body, root);
      ASSERT_TRUE(stored) << stored.error().message;
    }
    return;
  }
  std::string taken;
  for (int turn = 0;; ++turn) {
    const bool done = fs::exists(root / "done");
    std::vector<std::string> texts;
    switch (turn % 3) {
      case 0: {
        auto all = spool::drain_all(kPerch, root);
        ASSERT_TRUE(all) << all.error().message;
        texts = *all;
        break;
      }
      case 1: {
        auto some = spool::drain_non_deferred(kPerch, root);
        ASSERT_TRUE(some) << some.error().message;
        texts = *some;
        break;
      }
      default: {
        auto one = spool::drain_one(kPerch, root);
        ASSERT_TRUE(one) << one.error().message;
        if (*one) texts.push_back(**one);
      }
    }
    for (const auto& text : texts) taken += text + "\n";
    if (done && texts.empty() && turn % 3 == 0) {
      break;
    }
  }
  std::ofstream(root / ("drained-" + std::to_string(index))) << taken;
}

TEST(SpoolProcesses, EveryMessageDrainedOnce) {
  if (platform::env::get(kChildVar)) {
    GTEST_SKIP();
  }
  ScratchHome home;  // the children's markers land in a private state tree
  selfcheck::ScratchDir root;
  const std::string root_text = root.path().string();
  { auto db = open(root.path()); }  // created once, so children race only on rows
  std::vector<pid_t> drainers, writers;
  for (int i = 0; i < kDrainers; ++i) drainers.push_back(spawn_child("drain " + root_text + " " + std::to_string(i)));
  for (int i = 0; i < kWriters; ++i) writers.push_back(spawn_child("write " + root_text + " " + std::to_string(i)));
  for (pid_t pid : writers) EXPECT_EQ(wait_child(pid), 0);
  std::ofstream(root.path() / "done") << "";
  for (pid_t pid : drainers) EXPECT_EQ(wait_child(pid), 0);

  std::map<std::string, int> seen;
  for (int i = 0; i < kDrainers; ++i) {
    auto drained = platform::files::read(root.path() / ("drained-" + std::to_string(i)));
    EXPECT_TRUE(drained) << drained.error().message;
    std::istringstream in(drained.value_or(std::string()));
    for (std::string line; std::getline(in, line);) ++seen[line];
  }
  EXPECT_EQ(seen.size(), std::size_t{kWriters * kPerWriter});
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string body = fmt::format("w{}-{}", w, i);
      EXPECT_EQ(seen[body], 1) << body;
    }
  }
  EXPECT_EQ(*spool::pending_count(kPerch, root.path()), 0);
}

// Many first users of a fresh spool at once, forked or threads of this
// process: each message waits its turn and is stored; none is refused as
// locked before it has waited the busy timeout.
TEST(SpoolFirstUse, EveryConcurrentFirstWriterStores) {
  ScratchHome home;
  for (auto run : {test_child::run_all, test_child::run_threads_together}) {
    auto tally = first_use::rounds(
        run,
        [](const fs::path& root, int i) {
          return first_use::outcome(spool::spool_message(kPerch, "", fmt::format("m{}", i), root));
        },
        [](const fs::path& root) {
          return static_cast<int>(spool::pending_count(kPerch, root).value_or(0));
        });
    first_use::expect_every_use_served(tally);
  }
}

// ---- Many writers keeping the lock busy ----------------------------------

// How long the writers keep at it, and what the longest store must stay
// under: an instrumented store takes several times as long, so fewer of them
// fit in a shorter run, and one waits more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kContention = std::chrono::seconds(4);
constexpr auto kLongestStore = common::sqlite::kBusyTimeout;
#else
constexpr auto kContention = std::chrono::seconds(10);
constexpr auto kLongestStore = common::sqlite::kBusyTimeout / 2;
#endif

// 16 writers in processes of their own, each storing messages as fast as it
// can: every writer gets its turn at the lock, so none gives up as busy and
// the longest store stays far below the busy timeout. A store waits for the
// others' turns, so the mean store is about 16 turns; when the lock goes by
// chance to one of the waiters polling for it, the longest wait over a few
// thousand stores is some 8 times that mean, whatever the machine's load. A
// waiter that backs off to long sleeps misses its turns and waits 50 times
// the mean and more.
TEST(SpoolContention, EveryWriterAmongManyGetsItsTurn) {
  using Clock = std::chrono::steady_clock;
  constexpr int kProcesses = 16;
  ScratchHome home;
  const fs::path root = home.vrelery();
  ASSERT_TRUE(spool::pending_count(kPerch, root));  // created once: the writers race only on rows
  auto texts = test_child::run_all(kProcesses, [&](int index) {
    const auto stop = Clock::now() + kContention;
    long calls = 0, busy = 0, failed = 0;
    Clock::duration longest{}, total{};
    std::string first_error;
    while (Clock::now() < stop) {
      const auto start = Clock::now();
      auto stored = spool::spool_message(kPerch, "", fmt::format("w{}-{}", index, calls), root);
      const auto took = Clock::now() - start;
      longest = std::max(longest, took);
      total += took;
      ++calls;
      if (stored) continue;
      ++((stored.error().code & 0xFF) == SQLITE_BUSY ? busy : failed);
      if (first_error.empty()) first_error = stored.error().message;
    }
    const auto us = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
    return fmt::format("{} {} {} {} {} {}", calls, busy, failed, us(longest), us(total), first_error);
  });
  long calls = 0, busy = 0, failed = 0, longest_us = 0, total_us = 0;
  for (const auto& text : texts) {
    std::istringstream in(text);
    long c = -1, b = 0, f = 0, l = 0, t = 0;
    in >> c >> b >> f >> l >> t;
    ASSERT_GT(c, 0) << "a writer made no call: " << text;
    EXPECT_EQ(f, 0) << text;
    calls += c;
    busy += b;
    failed += f;
    longest_us = std::max(longest_us, l);
    total_us += t;
  }
  const auto longest = std::chrono::microseconds(longest_us);
  const auto mean = std::chrono::microseconds(total_us / calls);
  const std::string figures = fmt::format(
      "{} writers for {} s: {} stores, {} gave up as busy, {} failed otherwise; longest {} ms, mean {:.1f} ms",
      kProcesses, kContention.count(), calls, busy, failed, longest_us / 1000, mean.count() / 1000.0);
  std::printf("[ figures  ] %s\n", figures.c_str());
  std::fflush(stdout);  // before any fork copies the buffer
  EXPECT_EQ(busy, 0) << figures;
  EXPECT_LT(longest, kLongestStore) << figures;
  EXPECT_LT(longest, 25 * mean) << figures;
  EXPECT_EQ(*spool::pending_count(kPerch, root), calls - busy - failed) << figures;
}

}  // namespace

}  // namespace spool_test
