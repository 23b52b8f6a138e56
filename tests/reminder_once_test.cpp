// Reminders fire at most once across processes: holders of a loaded cache
// draining in turn, many processes adding and draining at once, a drain whose
// rewrite of the cache fails, and a drainer killed at any system call.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/spool.hpp"
#include "common/vrelery.hpp"
#include "selfcheck/check.hpp"
#include "syscall_faults.hpp"
#include "vrel/new_alarm.hpp"

namespace reminder_once_test {

namespace {

namespace fs = std::filesystem;
using test_child::Child;
using vrel::new_alarm::AlarmEntry;

constexpr std::int64_t kFarFuture = 4102444800;  // 2100-01-01
constexpr std::int64_t kLongDue = 1;             // 1970: due at every drain
constexpr std::string_view kRan = "ran";

// How often each reminder message reached the perch's spool so far (the rows
// are taken out, so the next call counts afresh).
std::map<std::string, int> take_fired(const std::string& perch) {
  std::map<std::string, int> fired;
  auto texts = common::spool::drain_all(perch, common::vrelery::vrelery_dir());
  EXPECT_TRUE(texts.has_value());
  for (const auto& text : texts ? *texts : std::vector<std::string>{}) {
    const auto head = text.find("TIMED PULSE (");
    const auto colon = text.find("): ", head);
    EXPECT_NE(colon, std::string::npos) << text;
    if (head != std::string::npos && colon != std::string::npos) ++fired[text.substr(colon + 3)];
  }
  return fired;
}

std::vector<AlarmEntry> on_disk(const fs::path& path) {
  return vrel::new_alarm::load_with_mtime(path).entries;
}

// Loads the cache file and drains it, as the perch's listener does.
void load_and_drain(const fs::path& path, const std::string& perch) {
  auto cache = on_disk(path);
  vrel::new_alarm::drain_due_into_cache(cache, perch, path);
}

class ReminderOnce : public ::testing::Test {
 protected:
  selfcheck::ScratchHome home_;  // the spools of the fired reminders
  const fs::path path_ = home_.path() / "perch.json";
  const std::string perch_ = selfcheck::unique_name("once");
};

// Both loaded the cache before either drained; the second finds the due
// reminder gone from the file and fires nothing. Each drain runs in a
// process of its own.
TEST_F(ReminderOnce, TwoHoldersOfOneLoadedCacheDrainingInTurn) {
  vrel::new_alarm::write_back(path_, {{kLongDue, "due"}, {kFarFuture, "later"}});
  std::vector<std::vector<AlarmEntry>> holders(2, on_disk(path_));
  for (auto& cache : holders) {
    Child drainer([&] {
      vrel::new_alarm::drain_due_into_cache(cache, perch_, path_);
      return cache == on_disk(path_) ? std::string(kRan) : "the list is not the file's remainder";
    });
    EXPECT_EQ(drainer.result(), kRan);
  }
  EXPECT_EQ(take_fired(perch_), (std::map<std::string, int>{{"due", 1}}));
  EXPECT_EQ(on_disk(path_), (std::vector<AlarmEntry>{{kFarFuture, "later"}}));
}

// Six processes each add due reminders and drain the cache they load after
// every add. Every acknowledged reminder fires exactly once: none twice, none
// lost (nothing is killed here).
TEST_F(ReminderOnce, ManyProcessesAddingAndDraining) {
  constexpr int kProcesses = 6;
  constexpr int kAddsEach = 70;
  auto texts = test_child::run_all(kProcesses, [&](int child) {
    std::string acknowledged;
    for (int n = 0; n < kAddsEach; ++n) {
      const std::string message = fmt::format("p{}-{}", child, n);
      if (vrel::new_alarm::add_to_cache(path_, {kLongDue, message})) acknowledged += message + "\n";
      load_and_drain(path_, perch_);
    }
    return acknowledged;
  });
  load_and_drain(path_, perch_);  // whatever the last drains left behind
  const auto fired = take_fired(perch_);
  int made = 0, repeated = 0, lost = 0;
  for (const auto& text : texts) {
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      ++made;
      const auto it = fired.find(text.substr(at, end - at));
      const int times = it == fired.end() ? 0 : it->second;
      repeated += times > 1 ? 1 : 0;
      lost += times == 0 ? 1 : 0;
    }
  }
  RecordProperty("acknowledged", made);
  RecordProperty("fired more than once", repeated);
  EXPECT_EQ(made, kProcesses * kAddsEach) << "adds refused";
  EXPECT_EQ(repeated, 0) << "of " << made << " acknowledged reminders fired more than once";
  EXPECT_EQ(lost, 0) << "of " << made << " acknowledged reminders never fired";
  EXPECT_EQ(on_disk(path_), std::vector<AlarmEntry>{});
}

// The rewritten cache cannot be stored (its file would pass the process's
// file-size limit): the due reminder must stay pending, unfired, however
// often the drain is tried, and fire once the cache can be written again.
TEST_F(ReminderOnce, FailedRewriteFiresNothing) {
  const std::string big(256 * 1024, 'x');
  vrel::new_alarm::write_back(path_, {{kLongDue, "due"}, {kFarFuture, big}});
  const std::string before = selfcheck::read_file(path_);
  Child limited([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{128 * 1024, 128 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    std::string pending;
    for (int drain = 0; drain < 3; ++drain) {
      load_and_drain(path_, perch_);
      auto count = common::spool::pending_count(perch_, common::vrelery::vrelery_dir());
      pending += count ? fmt::format("{} ", *count) : "? ";
    }
    return pending;
  });
  EXPECT_EQ(limited.result(), "0 0 0 ") << "spool rows after each of three drains";
  EXPECT_EQ(selfcheck::read_file(path_), before);
  load_and_drain(path_, perch_);
  EXPECT_EQ(take_fired(perch_), (std::map<std::string, int>{{"due", 1}}));
  EXPECT_EQ(on_disk(path_), (std::vector<AlarmEntry>{{kFarFuture, big}}));
}

// A drainer SIGKILLed just before and just after each of its file system
// calls in turn, then a drain by the next process: the due reminder fires at
// most once (a kill between the rewrite and the store loses it, which is
// allowed), and the reminder not yet due is always kept.
TEST_F(ReminderOnce, DrainerKilledAtAnyCallFiresAtMostOnce) {
  int points = 0, repeated = 0, lost = 0;
  for (auto strike : {syscall_faults::Strike::KillBefore, syscall_faults::Strike::KillAfter}) {
    for (std::size_t nth = 1;; ++nth) {
      const std::string due = fmt::format("due-{}-{}", static_cast<int>(strike), nth);
      vrel::new_alarm::write_back(path_, {{kLongDue, due}, {kFarFuture, "later"}});
      Child drainer([&] {
        auto cache = on_disk(path_);
        syscall_faults::Plan plan(nth, strike);
        vrel::new_alarm::drain_due_into_cache(cache, perch_, path_);
        return std::string(kRan);
      });
      const std::string outcome = drainer.result();
      if (outcome == kRan) break;  // the drain made fewer calls than nth
      ASSERT_EQ(outcome, "<child died: 9>");
      ++points;
      load_and_drain(path_, perch_);
      const int times = take_fired(perch_)[due];
      repeated += times > 1 ? 1 : 0;
      lost += times == 0 ? 1 : 0;
      EXPECT_EQ(on_disk(path_), (std::vector<AlarmEntry>{{kFarFuture, "later"}}))
          << "killed at call " << nth;
    }
  }
  RecordProperty("kill points", points);
  RecordProperty("fired twice", repeated);
  RecordProperty("lost", lost);
  EXPECT_GT(points, 6);
  EXPECT_EQ(repeated, 0) << "of " << points << " kill points fired the reminder twice";
}

}  // namespace

}  // namespace reminder_once_test
