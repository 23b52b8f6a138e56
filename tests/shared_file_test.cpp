// Shared files under several processes at once: every whole-file writer
// leaves readers a whole text, and read-modify-write updates of one file
// (history bumps, reminder adds, drains) lose none of each other's changes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/agent_ids.hpp"
#include "common/vrelery.hpp"
#include "common/wrapper_state.hpp"
#include "platform/files.hpp"
#include "selfcheck/check.hpp"
#include "torn_reads.hpp"
#include "vrel/new_alarm.hpp"

namespace shared_file_test {

namespace {

namespace fs = std::filesystem;
using test_child::Child;
using vrel::new_alarm::AlarmEntry;

// Three writer processes write 25 times each, and every text is 1 MiB, so one write takes long
// enough for a torn read to show.
constexpr int kWriters = 3;
constexpr int kWritesEach = 25;
constexpr std::size_t kBig = 1 << 20;

// `name` labels failure messages, and `file` is the name of the target inside the scratch
// directory.
struct WholeFileWriter {
  const char* name;
  const char* file;
  // Writes writer i's text to the path.
  std::function<void(const fs::path&, int)> write;
};

TEST(SharedFiles, ReadersNeverSeeATornFile) {
  const std::vector<WholeFileWriter> writers = {
      {"atomic_write_string", "cursor",
       [](const fs::path& path, int i) {
         (void)common::vrelery::atomic_write_string(path,
                                                    std::string(kBig, static_cast<char>('a' + i)));
       }},
      {"hand-off record", "wrapper-state.json",
       [](const fs::path& path, int i) {
         (void)common::wrapper_state::write_atomic(
             path,
             {std::string(kBig, static_cast<char>('a' + i)), static_cast<std::uint32_t>(i), 0});
       }},
      {"alarm cache", "pulse.json",
       [](const fs::path& path, int i) {
         // The cache gets a single entry whose time is i and whose message is the big text.
         vrel::new_alarm::write_back(path, {{i, std::string(kBig, static_cast<char>('a' + i))}});
       }},
  };
  // Each writer kind gets a fresh scratch directory, so no file is left over from the previous
  // kind.
  for (const auto& writer : writers) {
    selfcheck::ScratchDir scratch;
    const fs::path target = scratch.path() / writer.file;
    // The whole texts the writers produce.
    std::set<std::string> whole;
    // Writing each writer's text once and reading it back collects the exact whole texts. It also
    // leaves the file in place before the readers start, so a missing file never counts as a torn
    // read.
    for (int i = 0; i < kWriters; ++i) {
      writer.write(target, i);
      whole.insert(selfcheck::read_file(target));
    }
    // The empty string is the child's result; any other text would fail the check on each returned
    // text below.
    const auto write = [&](int i) {
      for (int n = 0; n < kWritesEach; ++n) writer.write(target, i);
      return std::string();
    };
    // The read count and the torn count are judged against `whole`, and `texts` holds what each
    // writer process returned.
    const auto [reads, torn, texts] =
        torn_reads::read_while_writing(target, whole, kWriters, write);
    for (const auto& text : texts) EXPECT_EQ(text, "") << writer.name;
    RecordProperty(std::string(writer.file) + " reads", reads);
    RecordProperty(std::string(writer.file) + " torn", torn);
    EXPECT_EQ(torn, 0) << writer.name << ": " << torn << " of " << reads
                       << " reads saw a torn file";
    EXPECT_GT(reads, 0) << writer.name;
    // When the writers are done, the file holds one writer's whole text.
    EXPECT_TRUE(whole.contains(selfcheck::read_file(target))) << writer.name;
  }
}

// Four updater processes make 25 updates each, which gives 100 distinct names.
constexpr int kUpdaters = 4;
constexpr int kUpdatesEach = 25;

// For example, child 2's update 7 is named "p2-7".
std::string update_name(int child, int n) { return fmt::format("p{}-{}", child, n); }

// How many of the kUpdaters x kUpdatesEach names `present` lacks.
int lost_updates(const std::set<std::string>& present) {
  int lost = 0;
  for (int i = 0; i < kUpdaters; ++i)
    for (int n = 0; n < kUpdatesEach; ++n) lost += present.contains(update_name(i, n)) ? 0 : 1;
  return lost;
}

TEST(SharedFiles, ConcurrentHistoryBumpsLoseNothing) {
  selfcheck::ScratchDir scratch;
  // The path is nested, so the write must create the parent directories.
  const fs::path path = scratch.path() / ".claude" / "LIVE_AGENT_IDS.json";
  // A long history widens the window between a bump's read and its write.
  common::agent_ids::AgentIdsState seed;
  // 3000 seed ids make each read and rewrite long.
  for (int i = 0; i < 3000; ++i)
    seed.ids.push_back({fmt::format("seed-{}", i), "2020-01-01T00:00:00Z"});
  ASSERT_TRUE(common::agent_ids::write_to(path, seed).has_value());

  // Each of the kUpdaters forked children receives its own index.
  auto texts = test_child::run_all(kUpdaters, [&](int child) {
    for (int n = 0; n < kUpdatesEach; ++n) {
      common::agent_ids::bump_at(path, update_name(child, n),
                                 common::agent_ids::AgentEvent::Commune);
    }
    return std::string();
  });
  for (const auto& text : texts) EXPECT_EQ(text, "");
  std::set<std::string> present;
  for (const auto& entry : common::agent_ids::read_from(path).ids) present.insert(entry.id);
  EXPECT_EQ(lost_updates(present), 0) << "of " << kUpdaters * kUpdatesEach << " bumps";
  // 3000 + 4 × 25 = 3100 ids: every bump added a new id and no seed id was dropped.
  EXPECT_EQ(present.size(), 3000u + kUpdaters * kUpdatesEach);
}

// As a set, repeated messages collapse, so only presence is tested.
std::set<std::string> cached_messages(const fs::path& path) {
  std::set<std::string> messages;
  for (const auto& entry : vrel::new_alarm::load_with_mtime(path).entries)
    messages.insert(entry.message);
  return messages;
}

constexpr std::int64_t kFarFuture = 4102444800;  // 2100-01-01

TEST(SharedFiles, ConcurrentReminderAddsLoseNothing) {
  selfcheck::ScratchDir scratch;
  const fs::path path = scratch.path() / "perch.json";
  auto texts = test_child::run_all(kUpdaters, [&](int child) {
    for (int n = 0; n < kUpdatesEach; ++n) {
      // Adding n keeps each child's reminder times apart while all of them stay far from due.
      vrel::new_alarm::add_to_cache(path, {kFarFuture + n, update_name(child, n)});
    }
    return std::string();
  });
  for (const auto& text : texts) EXPECT_EQ(text, "");
  EXPECT_EQ(lost_updates(cached_messages(path)), 0) << "of " << kUpdaters * kUpdatesEach << " adds";
}

// One process adds reminders while another keeps draining the cache it
// loaded a moment before (each drain fires one due reminder it added).
TEST(SharedFiles, DrainingKeepsRemindersAddedMeanwhile) {
  selfcheck::ScratchHome home;  // the fired reminders go to a spool under it
  // The cache lies under the scratch home, next to the spool where fired reminders go.
  const fs::path path = home.path() / "perch.json";
  constexpr int kAdds = 60;
  // The adder and the drainer are separate processes that run at the same time.
  Child adder([&] {
    for (int n = 0; n < kAdds; ++n)
      vrel::new_alarm::add_to_cache(path, {kFarFuture, fmt::format("add-{}", n)});
    return std::string();
  });
  Child drainer([&] {
    const std::string perch = selfcheck::unique_name("drain-test");
    for (int n = 0; n < kAdds; ++n) {
      // At epoch second 1 the reminder is long due, so the drain that follows fires it and takes
      // it out of the cache.
      vrel::new_alarm::add_to_cache(path, {1, fmt::format("due-{}", n)});
      auto cache = vrel::new_alarm::load_with_mtime(path).entries;
      vrel::new_alarm::drain_due_into_cache(cache, perch, path);
    }
    return std::string();
  });
  EXPECT_EQ(adder.result(), "");
  EXPECT_EQ(drainer.result(), "");
  const auto present = cached_messages(path);
  int lost = 0;
  for (int n = 0; n < kAdds; ++n) lost += present.contains(fmt::format("add-{}", n)) ? 0 : 1;
  EXPECT_EQ(lost, 0) << "of " << kAdds << " adds";
  // Exactly 60 messages means that only the adds remain and every "due-" reminder was drained.
  EXPECT_EQ(present.size(), static_cast<std::size_t>(kAdds));  // no due reminder left behind
}

}  // namespace

}  // namespace shared_file_test
