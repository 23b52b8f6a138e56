/*
 * Self-checks for the common::spool message store, each run against a fresh scratch spool root
 * that holds the perch directory. Helpers open the perch's database through spool::open_spool,
 * insert rows with plain SQL, and read integer columns back. The checks then call the spool
 * functions and compare what they return with the rows left behind. Most checks fill the spool
 * inside an inner block, so that connection is gone before the spool function opens its own. Any
 * failed store step becomes a check failure named after that step.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "selfcheck/check.hpp"

namespace spool_checks {

namespace {

namespace fs = std::filesystem;
namespace spool = common::spool;
using common::sqlite::Database;
constexpr const char* kGroup = "common::spool::tests";
// Used both as the perch name passed to every spool call and as the directory name under the
// scratch root.
constexpr std::string_view kPerch = "test-perch";

// A scratch spool root with the perch directory test-perch in it.
struct TempSpoolRoot {
  selfcheck::ScratchDir scratch;
  TempSpoolRoot() {
    std::error_code ec;
    // The scratch root starts without the perch directory, so it is made here. The error_code form
    // turns a failure into a check failure instead of an exception.
    fs::create_directories(root() / kPerch, ec);
    SC_ASSERT_MSG(!ec, "cannot create perch directory: {}", ec.message());
  }
  const fs::path& root() const { return scratch.path(); }
};

// The value of a store step, or the check fails with its error.
template <typename T>
T must(common::sqlite::DbResult<T> result, std::string_view what) {
  // SC_FAIL ends the check, so no value is needed on this path.
  if (!result) {
    SC_FAIL("{} failed: {}", what, result.error().display());
  }
  // The void instantiation (for example execute's callers that ignore nothing but a
  // DbResult<void>) must not dereference the result, so only non-void results are moved out.
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

// The checks rely on open_spool leaving a messages table with the columns they insert into, on
// every open, including a second open of the same file.
Database open(const TempSpoolRoot& temp) { return must(spool::open_spool(kPerch, temp.root()), "open_spool"); }

void insert_test_message(Database& db, std::string_view from, std::string_view body) {
  // created_at is now and ttl_seconds is 0. delivered and deferred are left to their column
  // defaults, which the checks expect to make the row pending and not deferred.
  must(db.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, ?4)",
                  {from, body, spool::now_epoch(), std::int64_t{0}}),
       "insert_test_message");
}

void insert_test_message_deferred(Database& db, std::string_view from, std::string_view body) {
  // The same row as insert_test_message, with the deferred flag set explicitly to 1.
  must(db.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES "
                  "(?1, ?2, ?3, ?4, 1)",
                  {from, body, spool::now_epoch(), std::int64_t{0}}),
       "insert_test_message_deferred");
}

// The integer of every row of `sql` in order.
std::vector<std::int64_t> column_values(Database& db, std::string_view sql) {
  auto statement = must(db.prepare(sql), "prepare");
  std::vector<std::int64_t> values;
  // step answers true for each row and false at the end; an error fails the check instead of
  // ending the loop.
  while (must(statement.step(), "step")) {
    auto value = statement.int64_at(0);
    // int64_at does no conversion, so a NULL, text or float result fails here rather than reading
    // as 0.
    SC_ASSERT_MSG(value.has_value(), "not an integer: {}", sql);
    values.push_back(*value);
  }
  return values;
}

std::int64_t single_value(Database& db, std::string_view sql) {
  auto values = column_values(db, sql);
  // A COUNT(*) or a lookup by a unique body gives one row. Zero or several rows mean the data is
  // not what the check built.
  SC_ASSERT_MSG(values.size() == 1, "expected one row of {}", sql);
  return values.front();
}

SELFCHECK(kGroup, test_peek_all_returns_undelivered) {
  TempSpoolRoot temp;
  {
    auto db = open(temp);
    insert_test_message(db, "alice", "hello");
    insert_test_message(db, "bob", "world");
  }
  auto rows = must(spool::peek_all(kPerch, temp.root()), "peek_all");
  SC_ASSERT_EQ(rows.size(), std::size_t{2});
  SC_ASSERT_EQ(rows[0].from_id, "alice");
  SC_ASSERT_EQ(rows[0].body, "hello");
  SC_ASSERT_EQ(rows[1].from_id, "bob");
  SC_ASSERT_EQ(rows[1].body, "world");
  // peek_all lists rows in insertion order, so alice's id is the smaller.
  SC_ASSERT_MSG(rows[0].id < rows[1].id, "IDs should be ascending");
}

SELFCHECK(kGroup, test_peek_all_is_nondestructive) {
  TempSpoolRoot temp;
  {
    auto db = open(temp);
    insert_test_message(db, "alice", "hello");
  }
  auto first = must(spool::peek_all(kPerch, temp.root()), "peek_all");
  // A second peek sees the same row, so peeking must not have marked it delivered.
  auto second = must(spool::peek_all(kPerch, temp.root()), "peek_all");
  SC_ASSERT_EQ(first.size(), second.size());
  SC_ASSERT(!first.empty());
  SC_ASSERT_EQ(first[0].id, second[0].id);
  SC_ASSERT_EQ(first[0].body, second[0].body);
}

SELFCHECK(kGroup, test_mark_delivered_excludes_from_peek) {
  TempSpoolRoot temp;
  {
    auto db = open(temp);
    insert_test_message(db, "alice", "first");
    insert_test_message(db, "bob", "second");
  }
  auto before = must(spool::peek_all(kPerch, temp.root()), "peek_all");
  SC_ASSERT_EQ(before.size(), std::size_t{2});
  // Only alice's id is marked, so bob's row alone should still be pending afterwards.
  const std::vector<std::int64_t> ids = {before[0].id};
  must(spool::mark_delivered(kPerch, ids, temp.root()), "mark_delivered");
  auto after = must(spool::peek_all(kPerch, temp.root()), "peek_all");
  SC_ASSERT_EQ(after.size(), std::size_t{1});
  SC_ASSERT_EQ(after[0].from_id, "bob");
}

SELFCHECK(kGroup, test_mark_delivered_empty_noop) {
  TempSpoolRoot temp;
  {
    auto db = open(temp);
    insert_test_message(db, "alice", "hello");
  }
  // An empty id list must leave the single pending row as it is.
  must(spool::mark_delivered(kPerch, {}, temp.root()), "mark_delivered");
  auto rows = must(spool::peek_all(kPerch, temp.root()), "peek_all");
  SC_ASSERT_EQ(rows.size(), std::size_t{1});
}

SELFCHECK(kGroup, test_pending_count_excludes_delivered) {
  TempSpoolRoot temp;
  // This connection stays open while pending_count opens its own. The autocommit inserts are
  // already committed, so the count sees all three.
  auto db = open(temp);
  insert_test_message(db, "a", "1");
  insert_test_message(db, "b", "2");
  insert_test_message(db, "c", "3");
  SC_ASSERT_EQ(must(spool::pending_count(kPerch, temp.root()), "pending_count"), std::int64_t{3});
  // The first row inserted into a fresh table gets id 1, which is "a". That leaves two pending.
  must(db.execute("UPDATE messages SET delivered = 1 WHERE id = 1"), "update");
  SC_ASSERT_EQ(must(spool::pending_count(kPerch, temp.root()), "pending_count"), std::int64_t{2});
}

SELFCHECK(kGroup, test_schema_migration_idempotent) {
  TempSpoolRoot temp;
  { auto first = open(temp); }
  auto second = open(temp);
  must(second.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES "
                      "(?1, ?2, ?3, ?4, ?5)",
                      {"test", "migration ok", spool::now_epoch(), std::int64_t{0}, std::int64_t{0}}),
       "insert");
}

SELFCHECK(kGroup, test_drain_all_marks_delivered_not_delete) {
  TempSpoolRoot temp;
  {
    auto db = open(temp);
    insert_test_message(db, "alice", "first");
    insert_test_message(db, "bob", "second");
  }
  auto texts = must(spool::drain_all(kPerch, temp.root()), "drain_all");
  SC_ASSERT_EQ(texts.size(), std::size_t{2});
  auto db = open(temp);
  // drain_all keeps both rows and only flags them, so the total count stays 2.
  SC_ASSERT_MSG(single_value(db, "SELECT COUNT(*) FROM messages") == 2,
                "rows should be retained, not deleted");
  SC_ASSERT_MSG(single_value(db, "SELECT COUNT(*) FROM messages WHERE delivered = 1") == 2,
                "all rows should be marked delivered");
}

SELFCHECK(kGroup, test_drain_one_marks_delivered) {
  TempSpoolRoot temp;
  {
    auto db = open(temp);
    insert_test_message(db, "alice", "first");
    insert_test_message(db, "bob", "second");
  }
  auto text = must(spool::drain_one(kPerch, temp.root()), "drain_one");
  SC_ASSERT(text.has_value());
  auto db = open(temp);
  // drain_one takes the lowest id: alice's row is flagged and bob's is not, giving {1, 0}.
  auto flags = column_values(db, "SELECT delivered FROM messages ORDER BY id ASC");
  SC_ASSERT_EQ(flags, (std::vector<std::int64_t>{1, 0}));
}

SELFCHECK(kGroup, test_drain_all_skips_already_delivered) {
  TempSpoolRoot temp;
  {
    auto db = open(temp);
    insert_test_message(db, "alice", "first");
    insert_test_message(db, "bob", "second");
  }
  auto first = must(spool::drain_all(kPerch, temp.root()), "drain_all");
  SC_ASSERT_EQ(first.size(), std::size_t{2});
  // Both rows were flagged by the first drain, so a second finds nothing.
  auto second = must(spool::drain_all(kPerch, temp.root()), "drain_all");
  SC_ASSERT_MSG(second.empty(), "already-delivered messages should be skipped");
}

SELFCHECK(kGroup, test_spool_message_deferred_sets_flag) {
  // The marker goes to the perch of the state tree in force.
  auto held = selfcheck::read_process_state();
  TempSpoolRoot temp;
  must(spool::spool_message_deferred(kPerch, "alice", "deferred body", temp.root()),
       "spool_message_deferred");
  auto db = open(temp);
  // The row is found by its body, since spool_message_deferred returns no id.
  SC_ASSERT_MSG(single_value(db, "SELECT deferred FROM messages WHERE body = 'deferred body'") == 1,
                "spool_message_deferred should set deferred=1");
}

SELFCHECK(kGroup, test_spool_message_default_not_deferred) {
  auto held = selfcheck::read_process_state();
  TempSpoolRoot temp;
  must(spool::spool_message(kPerch, "alice", "normal body", temp.root()), "spool_message");
  auto db = open(temp);
  SC_ASSERT_MSG(single_value(db, "SELECT deferred FROM messages WHERE body = 'normal body'") == 0,
                "spool_message should default to deferred=0");
}

SELFCHECK(kGroup, test_drain_non_deferred_skips_deferred_rows) {
  TempSpoolRoot temp;
  {
    auto db = open(temp);
    insert_test_message(db, "alice", "normal");
    insert_test_message_deferred(db, "bob", "deferred");
  }
  auto texts = must(spool::drain_non_deferred(kPerch, temp.root()), "drain_non_deferred");
  SC_ASSERT_MSG(texts.size() == 1, "only non-deferred row should drain");
  // The drained text is "__REPLY_TO__:" plus the sender, a newline, then the body. For alice with
  // "normal" that gives the string compared here.
  SC_ASSERT_EQ(texts[0], "__REPLY_TO__:alice\nnormal");
  auto rows = must(spool::peek_all(kPerch, temp.root()), "peek_all");
  SC_ASSERT_MSG(rows.size() == 1, "deferred row should remain undelivered");
  SC_ASSERT_EQ(rows[0].body, "deferred");
}

SELFCHECK(kGroup, test_drain_non_deferred_empty_when_only_deferred) {
  TempSpoolRoot temp;
  {
    auto db = open(temp);
    insert_test_message_deferred(db, "a", "d1");
    insert_test_message_deferred(db, "b", "d2");
  }
  auto texts = must(spool::drain_non_deferred(kPerch, temp.root()), "drain_non_deferred");
  SC_ASSERT_MSG(texts.empty(), "deferred-only spool should drain empty");
  auto db = open(temp);
  // Neither deferred row was flagged, so both still count as undelivered.
  SC_ASSERT_MSG(single_value(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0") == 2,
                "deferred rows must remain undelivered");
}

SELFCHECK(kGroup, test_pending_count_non_deferred_ignores_deferred) {
  TempSpoolRoot temp;
  {
    auto db = open(temp);
    insert_test_message_deferred(db, "a", "d1");
    insert_test_message_deferred(db, "b", "d2");
    insert_test_message(db, "c", "normal");
  }
  auto non_deferred = must(spool::pending_count_non_deferred(kPerch, temp.root()), "pending_count_non_deferred");
  // Of three pending rows, two are deferred, so only "c" counts here; pending_count below still
  // counts all three.
  SC_ASSERT_MSG(non_deferred == 1, "pending_count_non_deferred should count only deferred=0 rows");
  auto all = must(spool::pending_count(kPerch, temp.root()), "pending_count");
  SC_ASSERT_MSG(all == 3, "pending_count (existing) should count all rows regardless of deferred flag");
}

SELFCHECK(kGroup, test_drain_all_still_returns_deferred) {
  TempSpoolRoot temp;
  {
    auto db = open(temp);
    insert_test_message_deferred(db, "a", "deferred-body");
    insert_test_message(db, "b", "normal-body");
  }
  auto texts = must(spool::drain_all(kPerch, temp.root()), "drain_all");
  // drain_all ignores the deferred flag and keeps insertion order, so the deferred row comes
  // first.
  SC_ASSERT_MSG(texts.size() == 2, "drain_all must remain unfiltered (hook-path semantics)");
  SC_ASSERT(texts[0].find("deferred-body") != std::string::npos);
  SC_ASSERT(texts[1].find("normal-body") != std::string::npos);
}

SELFCHECK(kGroup, test_schema_migration_adds_deferred_column_idempotent) {
  TempSpoolRoot temp;
  { auto first = open(temp); }
  auto second = open(temp);
  must(second.execute("INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, "
                      "deferred) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                      {"test", "migration ok", spool::now_epoch(), std::int64_t{0}, std::int64_t{0},
                       std::int64_t{1}}),
       "insert");
  // A deferred value of 1 written on a reopened file reads back unchanged.
  SC_ASSERT_EQ(single_value(second, "SELECT deferred FROM messages WHERE body = 'migration ok'"),
               std::int64_t{1});
}

}  // namespace

}  // namespace spool_checks
