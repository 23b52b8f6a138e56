// Every system call of every whole-file writer and read-modify-write update,
// failed in turn: the target then holds its old or its new whole text (so no
// earlier writer's entries are lost), a failure is never reported as
// success, and a drain never fires a reminder that stays in the cache.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/agent_ids.hpp"
#include "common/spool.hpp"
#include "common/vrelery.hpp"
#include "common/wrapper_state.hpp"
#include "platform/files.hpp"
#include "selfcheck/check.hpp"
#include "syscall_faults.hpp"
#include "vrel/new_alarm.hpp"

namespace io_fault_test {

namespace {

namespace fs = std::filesystem;
using vrel::new_alarm::AlarmEntry;

// Entries at this time and later never come due during a drain, so only the entry at time 1 can
// fire.
constexpr std::int64_t kFarFuture = 4102444800;  // 2100-01-01

// One operation under test. `seed` restores its starting state, `run` performs it, and `is_new`
// and `also` judge what the target and its surroundings hold afterwards.
struct Writer {
  const char* name;
  const char* file;
  // Puts the old text at the path (and whatever the operation starts from).
  std::function<void(const fs::path&)> seed;
  // The operation: whether it reported success; nothing when it reports nothing.
  std::function<std::optional<bool>(const fs::path&)> run;
  // Whether `text` is the whole new text.
  std::function<bool(const std::string& text)> is_new;
  // What else must hold afterwards, given whether the new text is in place;
  // "" when it holds.
  std::function<std::string(const fs::path&, bool replaced)> also = [](const fs::path&, bool) {
    return std::string();
  };
};

// An unreadable target yields a marker that is neither the old nor the new text, so it counts as
// wiped.
std::string text_of(const fs::path& path) {
  return platform::files::read(path).value_or("<unreadable>");
}

// The cache text of `entries`, as the cache writer writes it.
std::string cache_text(const std::vector<AlarmEntry>& entries) {
  // Written through the cache writer into a separate directory, so comparisons follow the writer's
  // own format and entry order.
  selfcheck::ScratchDir scratch;
  vrel::new_alarm::write_back(scratch.path() / "reference.json", entries);
  return selfcheck::read_file(scratch.path() / "reference.json");
}

// Reminders another process left in the cache.
std::vector<AlarmEntry> others_reminders() {
  std::vector<AlarmEntry> entries;
  // 50 entries at distinct times and names; they must all survive every write that touches the
  // cache.
  for (int i = 0; i < 50; ++i) entries.push_back({kFarFuture + i, fmt::format("other-{}", i)});
  return entries;
}

// The history a text reads as.
common::agent_ids::AgentIdsState history_of(const std::string& text) {
  // Parsed through a file, the same way the history reader sees it on disk.
  selfcheck::ScratchDir scratch;
  selfcheck::write_file(scratch.path() / "history.json", text);
  return common::agent_ids::read_from(scratch.path() / "history.json");
}

common::agent_ids::AgentIdsState long_history() {
  common::agent_ids::AgentIdsState state;
  for (int i = 0; i < 2000; ++i)
    state.ids.push_back({fmt::format("agent-{}", i), "2020-01-01T00:00:00Z"});
  state.last_used = "agent-0";
  return state;
}

TEST(IoFaults, EveryFailedCallLeavesTheOldOrTheNewWholeText) {
  selfcheck::ScratchHome home;  // the drain's fired reminders go to a spool under it
  const std::string perch = selfcheck::unique_name("io-fault");

  const auto others = others_reminders();
  // Puts `entry` in front of a copy of `entries`. The write case builds its expected text from the
  // same list, so the order matches.
  auto with = [&](std::vector<AlarmEntry> entries, const AlarmEntry& entry) {
    entries.insert(entries.begin(), entry);
    return entries;
  };
  const std::string others_text = cache_text(others);
  const std::string added_text = [&] {
    auto entries = others;
    entries.push_back({kFarFuture, "added"});
    return cache_text(entries);
  }();
  const auto history = long_history();
  // Filled by the drain's `seed` and shared with its `run` and `also`, so each faulted run drains
  // a freshly loaded list.
  std::vector<AlarmEntry> loaded;  // the drainer's list, loaded before it drains

  // Covers plain atomic writes, a copy, the hand-off record, cache writes, the history bump and
  // the drain.
  const std::vector<Writer> writers = {
      {"atomic_write_string", "cursor",
       [](const fs::path& path) { (void)common::vrelery::atomic_write_string(path, "old text"); },
       [](const fs::path& path) {
         return common::vrelery::atomic_write_string(path, "new text").has_value();
       },
       [](const std::string& text) { return text == "new text"; }},
      {"atomic_copy_file", "copy.log",
       [](const fs::path& path) {
         selfcheck::write_file(path, "old log");
         selfcheck::write_file(path.parent_path() / "source.log", "new log");
       },
       [](const fs::path& path) {
         return common::vrelery::atomic_copy_file(path.parent_path() / "source.log", path)
             .has_value();
       },
       [](const std::string& text) { return text == "new log"; }},
      {"hand-off record", "wrapper-state.json",
       [](const fs::path& path) {
         (void)common::wrapper_state::write_atomic(path, {"old", 1, 1});
       },
       [](const fs::path& path) {
         return common::wrapper_state::write_atomic(path, {"new", 2, 2}).has_value();
       },
       [](const std::string& text) {
         return text == common::wrapper_state::to_text({"new", 2, 2});
       }},
      {"alarm cache write", "written.json",
       [&](const fs::path& path) { vrel::new_alarm::write_back(path, others); },
       [&](const fs::path& path) {
         vrel::new_alarm::write_back(path, with(others, {kFarFuture, "added"}));
         // `write_back` reports nothing, so the case is judged only by the text it leaves.
         return std::nullopt;
       },
       [&](const std::string& text) {
         return text == cache_text(with(others, {kFarFuture, "added"}));
       }},
      {"add_to_cache", "added.json",
       [&](const fs::path& path) { vrel::new_alarm::write_back(path, others); },
       [](const fs::path& path) {
         return vrel::new_alarm::add_to_cache(path, {kFarFuture, "added"}).has_value();
       },
       [&](const std::string& text) { return text == added_text; }},
      {"history bump", ".claude/LIVE_AGENT_IDS.json",
       [&](const fs::path& path) { (void)common::agent_ids::write_to(path, history); },
       [](const fs::path& path) {
         // The bump's timestamp is not known in advance. `is_new` takes it from the parsed text,
         // and it also requires `last_used` to be `bumped` and the file to match `to_text`
         // exactly.
         common::agent_ids::bump_at(path, "bumped", common::agent_ids::AgentEvent::Start);
         return std::nullopt;
       },
       [&](const std::string& text) {
         auto expected = history;
         auto state = history_of(text);
         // Guards `back()` below, since a wiped or unparsable file reads as an empty list.
         if (state.ids.empty()) return false;
         expected.ids.push_back({"bumped", state.ids.back().last_active});
         expected.last_used = "bumped";
         return state == expected && common::agent_ids::to_text(state) == text;
       }},
      {"drain", "drained.json",
       [&](const fs::path& path) {
         // A due entry (time 1) sits in front of the 50 future ones; `loaded` is read back from
         // this same file.
         vrel::new_alarm::write_back(path, with(others, {1, "due"}));
         loaded = vrel::new_alarm::load_with_mtime(path).entries;
       },
       [&](const fs::path& path) {
         // After a successful drain the cache holds only the future entries, which is exactly
         // `others_text`.
         vrel::new_alarm::drain_due_into_cache(loaded, perch, path);
         return std::nullopt;
       },
       [&](const std::string& text) { return text == others_text; },
       [&](const fs::path& path, bool replaced) {
         auto texts = common::spool::drain_all(perch, common::vrelery::vrelery_dir());
         if (!texts) return std::string("the spool cannot be read");
         std::string broken;
         // At most one firing when the cache was rewritten and none when it was left unchanged.
         // For example, a firing with the cache unchanged means the due entry would fire again on
         // the next drain.
         if (texts->size() > (replaced ? 1u : 0u))
           broken += fmt::format("fired {} times with the cache {}; ", texts->size(),
                                 replaced ? "rewritten" : "unchanged");
         // The drainer's in-memory list must end up matching the file, whichever text the file
         // holds.
         if (loaded != vrel::new_alarm::load_with_mtime(path).entries)
           broken += "the drainer's list is not the cache file's; ";
         return broken;
       }},
  };

  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    const fs::path path = home.path() / writer.file;
    writer.seed(path);
    const std::string old_text = text_of(path);
    // The old text must differ from the new one, or a replacement could not be told apart from no
    // change.
    ASSERT_FALSE(writer.is_new(old_text));
    std::size_t calls = 0;
    {
      // A `Plan` built with no call number only counts calls; that count bounds the loop below.
      syscall_faults::Plan count;
      // Without a fault the run may report success or nothing, but never failure.
      EXPECT_NE(writer.run(path), std::optional<bool>(false));
      calls = count.calls();
    }
    ASSERT_TRUE(writer.is_new(text_of(path))) << "without a fault";
    ASSERT_EQ(writer.also(path, true), "");
    // More than two calls, so the sweep exercises a real sequence of system calls.
    ASSERT_GT(calls, 2u);

    int wiped = 0, false_success = 0, broken = 0;
    std::string faults;
    // Each run fails exactly its `nth` call. For example, calls = 9 gives nine runs, failing the
    // first call, then the second, and so on up to the ninth.
    for (std::size_t nth = 1; nth <= calls; ++nth) {
      // Reseeded every time, so each run starts from the old text; for the drain this also reloads
      // `loaded`.
      writer.seed(path);
      std::optional<bool> reported;
      std::string struck;
      {
        syscall_faults::Plan plan(nth);
        reported = writer.run(path);
        // Names the call that was failed, so a fault message says which one broke.
        struck = plan.struck();
      }
      const std::string text = text_of(path);
      const bool replaced = writer.is_new(text);
      const std::string where = fmt::format("call {} ({}): ", nth, struck);
      // The target must hold exactly the old or the new text; anything else is a wiped or partial
      // file.
      if (!replaced && text != old_text) {
        ++wiped;
        faults += where + fmt::format("the target holds {} bytes, neither text\n", text.size());
      }
      // Compares the optional with true; a `nullopt` result never counts as a false success.
      if (reported == true && !replaced) {
        ++false_success;
        faults += where + "success reported, the new text is not in place\n";
      }
      // Checked on every run, with `replaced` telling whether the new text landed.
      if (auto also = writer.also(path, replaced); !also.empty()) {
        ++broken;
        faults += where + also + "\n";
      }
    }
    RecordProperty(std::string(writer.name) + " failed calls", static_cast<int>(calls));
    // All three kinds of fault are summed, so one assertion reports the full list for this writer.
    EXPECT_EQ(wiped + false_success + broken, 0)
        << calls << " failed calls: " << wiped << " left neither text, " << false_success
        << " reported success, " << broken << " broke the drain's promise\n"
        << faults;
  }
}

// The cache's new text is on disk before it replaces the old one (a crash
// after the rename cannot leave an empty cache); a plain atomic write forces
// no flush.
TEST(IoFaults, OnlyTheCacheIsFlushedAndBeforeItsRename) {
  selfcheck::ScratchHome home;
  const fs::path path = home.path() / "flushed.json";
  const struct {
    const char* name;
    std::function<void()> run;
    bool flushed;
  } cases[] = {
      {"alarm cache write",
       [&] {
         // The cases share one path and run in order. This write creates the cache, `add_to_cache`
         // adds a due entry, and the drain then has that entry to fire.
         vrel::new_alarm::write_back(path, {{kFarFuture, "a"}});
       },
       true},
      {"add_to_cache",
       [&] {
         (void)vrel::new_alarm::add_to_cache(path, {1, "due"});
       },
       true},
      {"drain",
       [&] {
         auto cache = vrel::new_alarm::load_with_mtime(path).entries;
         vrel::new_alarm::drain_due_into_cache(cache, selfcheck::unique_name("flush"), path);
       },
       true},
      {"atomic_write_string", [&] { (void)common::vrelery::atomic_write_string(path, "text"); },
       false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    {
      // A `Plan` built with no call number fails nothing; it records the names of the calls made
      // during the run.
      syscall_faults::Plan log;
      c.run();
      names = log.names();
    }
    // The first rename is taken as the point where the new text replaces the old.
    const auto rename = std::find(names.begin(), names.end(), "rename");
    ASSERT_NE(rename, names.end()) << c.name;
    // An `fsync` before that rename is required for the cache writers and must be absent for the
    // plain atomic write.
    EXPECT_EQ(std::find(names.begin(), rename, "fsync") != rename, c.flushed) << c.name;
    // The search starts at the rename itself, so any `fsync` after it fails every case.
    EXPECT_EQ(std::find(rename, names.end(), "fsync"), names.end())
        << c.name << ": flushed after the rename";
  }
}

}  // namespace

}  // namespace io_fault_test
