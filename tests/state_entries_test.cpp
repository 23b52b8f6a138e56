// Entries of the state tree that are not what the system writes there: a
// FIFO, a link out of the tree, a link to a device, an oversized record, in
// the place of a marker, a record, an inbox, or any other file the system
// reads or writes (caches, histories, context, logs, transcripts and
// excerpts). Each call runs in a forked
// child under one shared deadline, so a call that would hang is counted (and
// killed) instead of holding the suite, and one that ends its process is
// counted as aborted.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.hpp"
#include "common/agent_ids.hpp"
#include "common/deliver.hpp"
#include "common/listener.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "common/wrapper_state.hpp"
#include "live/context.hpp"
#include "live/fork.hpp"
#include "live/start.hpp"
#include "live/wrapper/wrapper.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"
#include "vrel/cleanup.hpp"
#include "vrel/echo_commune.hpp"
#include "vrel/hook_idle.hpp"
#include "vrel/new_alarm.hpp"

namespace state_entries_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
using common::types::InfoJson;
using common::types::PerchState;
using Clock = std::chrono::steady_clock;

enum class Outcome { Returned, Hung, Aborted };

std::string outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::Returned: return "returned";
    case Outcome::Hung: return "hung";
    case Outcome::Aborted: return "aborted";
  }
  return "?";
}

// How one call in a child ended: nothing when it hung, its text when it
// returned; a thrown exception (which would have ended the tool) or a death
// by signal is "aborted".
Outcome outcome_of(const std::optional<std::string>& text) {
  if (!text) return Outcome::Hung;
  const bool died = text->starts_with("<exception") || text->find("<child died") != std::string::npos;
  return died ? Outcome::Aborted : Outcome::Returned;
}

// `body` with the heap and the files it writes bounded: a reader without a
// bound of its own ends in bad_alloc here, not in the machine's swap, and a
// copy of an endless device ends at the file-size limit (SIGXFSZ), not with
// the disk full. (Sanitizers map their shadow memory against the heap limit,
// so there that one is left alone.)
std::function<std::string()> bounded(std::function<std::string()> body,
                                     rlim_t heap_bytes = 1UL << 30) {
  return [body = std::move(body), heap_bytes] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const rlimit heap{heap_bytes, heap_bytes};
    ::setrlimit(RLIMIT_DATA, &heap);
#else
    (void)heap_bytes;
#endif
    const rlimit file_size{64UL << 20, 64UL << 20};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    return body();
  };
}

std::string record(std::string_view id, std::string_view session, PerchState state) {
  InfoJson info;
  info.vrel_id = id;
  info.started = "2026-01-01T00:00:00+00:00";
  info.mode = "test";
  info.pid = platform::process::current_pid();
  info.session_id = session;
  info.state = state;
  return info.to_json();
}

std::string yes_no(bool value) { return value ? "true" : "false"; }

bool is_plain_file(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

class StateEntries : public ::testing::Test {
 protected:
  selfcheck::EnvGuard guard_{"ZYK_HOME", "VREL_ECHO_COMMUNE"};
  selfcheck::ScratchDir scratch_;
  fs::path outside_;  // beside the state root: nothing in it may change

  void SetUp() override {
    platform::env::set("ZYK_HOME", (scratch_.path() / "root").native());
    platform::env::unset("VREL_ECHO_COMMUNE");
    outside_ = scratch_.path() / "outside";
    fs::create_directories(outside_ / "inbox");
    selfcheck::write_file(outside_ / "kept.txt", "keep");
    selfcheck::write_file(outside_ / "inbox" / "a.msg", "theirs");
  }

  static fs::path perch(std::string_view id) {
    fs::create_directories(v::perch_dir(id));
    return v::perch_dir(id);
  }
  static void fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }
  static void link(const fs::path& target, const fs::path& path) { fs::create_symlink(target, path); }
};

TEST_F(StateEntries, NoCallHangsAbortsOrWritesOutsideTheTree) {
  const fs::path vrelery = v::vrelery_dir();
  // A FIFO in the place of .has-messages, behind a stored row.
  fifo(perch("fifo-marker") / ".has-messages");
  fifo(perch("fifo-deliver") / ".has-messages");
  // Markers that link out of the tree.
  link(outside_ / "kept.txt", perch("link-marker") / ".has-messages");
  selfcheck::write_file(perch("idle") / "info.json", record("idle", "sess", PerchState::Live));
  selfcheck::write_file(perch("idle-psyche") / "ready", "");
  link(outside_ / "kept.txt", v::perch_dir("idle-psyche") / ".more-done");
  // Records that are not plain files, or too large to be one.
  fifo(perch("fifo-info") / "info.json");
  selfcheck::write_file(v::ready_file("fifo-info"), "");
  link("/dev/zero", perch("zero-info") / "info.json");
  selfcheck::write_file(v::ready_file("zero-info"), "");
  selfcheck::write_file(perch("huge-info") / "info.json",
                        record("huge-info", "sid", PerchState::Live) + std::string(1 << 20, ' '));
  selfcheck::write_file(v::ready_file("huge-info"), "");
  // An inbox that links out of the tree.
  link(outside_ / "inbox", perch("link-inbox") / "inbox");
  selfcheck::write_file(v::ready_file("link-inbox"), "");
  // A plain perch beside them, and one the cleanup is to remove.
  selfcheck::write_file(perch("good") / "info.json", record("good", "sid", PerchState::Live));
  selfcheck::write_file(perch("odd-work") / "info.json", record("odd-work", "S-odd", PerchState::Working));
  const std::string odd = "S-odd";

  struct Case {
    const char* call;
    std::function<std::string()> body;
    std::string expected;
  };
  const Case cases[] = {
      {"spool_message, .has-messages a FIFO",
       [&] { return yes_no(common::spool::spool_message("fifo-marker", "a", "hi", vrelery).has_value()); }, "true"},
      {"deliver, .has-messages a FIFO",
       [&] {
         common::deliver::deliver("fifo-deliver", "a", "hi");
         return std::string("done");
       },
       "done"},
      {"spool_message, .has-messages a link out",
       [&] { return yes_no(common::spool::spool_message("link-marker", "a", "hi", vrelery).has_value()); }, "true"},
      {"write_more_done_sentinel, .more-done a link out",
       [&] {
         vrel::hook_idle::write_more_done_sentinel("idle");
         return std::string("done");
       },
       "done"},
      {"is_perch_online, info.json a FIFO", [&] { return yes_no(v::is_perch_online("fifo-info")); }, "false"},
      // A record that cannot be read leaves the ready marker to decide.
      {"is_perch_online_or_parent, info.json a FIFO",
       [&] { return yes_no(v::is_perch_online_or_parent("fifo-info")); }, "true"},
      {"mark_info_pid_busy, info.json a FIFO",
       [&] {
         common::listener::mark_info_pid_busy(v::info_json_path("fifo-info"));
         return std::string("done");
       },
       "done"},
      {"is_perch_online, info.json a link to /dev/zero",
       [&] { return yes_no(v::is_perch_online("zero-info")); }, "false"},
      {"is_perch_online, info.json past the bound",
       [&] { return yes_no(v::is_perch_online("huge-info")); }, "false"},
      {"enumerate_perches",
       [&] {
         // The cleanup may remove odd-work meanwhile: the names that stay are compared.
         std::vector<std::string> names;
         for (const auto& [name, info] : v::enumerate_perches()) {
           if (name != "odd-work") names.push_back(name);
         }
         std::sort(names.begin(), names.end());
         std::string listed;
         for (const auto& name : names) listed += name + " ";
         return listed;
       },
       "good idle "},
      {"cleanup_session",
       [&] {
         platform::console::Capture capture;
         vrel::cleanup::cleanup_session(odd, [](std::uint32_t) {});
         return capture.err_text();
       },
       "\x1b[36m\u2716 CLEANED:odd-work (session cleanup)\x1b[0m\n"},
      {"soft_stop_perch, inbox a link out",
       [&] {
         v::soft_stop_perch(v::perch_dir("link-inbox"));
         return std::string("done");
       },
       "done"},
  };
  std::vector<std::unique_ptr<test_child::Child>> calls;
  for (const Case& c : cases) calls.push_back(std::make_unique<test_child::Child>(bounded(c.body)));
  // Every call is quick; the bound is for the loaded, instrumented machine.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  int hung = 0, aborted = 0, wrong = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto text = calls[i]->result_by(deadline);
    const Outcome outcome = outcome_of(text);
    hung += outcome == Outcome::Hung;
    aborted += outcome == Outcome::Aborted;
    wrong += outcome == Outcome::Returned && *text != cases[i].expected;
    EXPECT_EQ(outcome_text(outcome), "returned") << cases[i].call << ": " << text.value_or("");
    if (outcome == Outcome::Returned) {
      EXPECT_EQ(*text, cases[i].expected) << cases[i].call;
    }
  }
  EXPECT_EQ(hung + aborted + wrong, 0) << hung << " hung, " << aborted << " aborted, " << wrong
                                       << " returned a wrong answer, of " << std::size(cases);

  // Nothing outside the tree was written or removed.
  EXPECT_EQ(selfcheck::read_file(outside_ / "kept.txt"), "keep");
  EXPECT_TRUE(fs::exists(outside_ / "inbox" / "a.msg"));
  EXPECT_TRUE(fs::is_symlink(v::perch_dir("link-inbox") / "inbox"));
  EXPECT_FALSE(fs::exists(v::ready_file("link-inbox")));
  // The markers were replaced by empty plain files, and the rows behind them stored.
  for (const char* id : {"fifo-marker", "fifo-deliver", "link-marker"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_plain_file(v::perch_dir(id) / ".has-messages"));
    EXPECT_EQ(common::spool::pending_count(id, vrelery).value_or(-1), 1);
  }
  EXPECT_TRUE(is_plain_file(v::perch_dir("idle-psyche") / ".more-done"));
  EXPECT_EQ(fs::file_size(v::perch_dir("idle-psyche") / ".more-done"), 0u);
  // The FIFO record is left as it was: not read, not written.
  EXPECT_EQ(fs::symlink_status(v::info_json_path("fifo-info")).type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(v::perch_dir("odd-work")));
}

// What is put in the place of a file: a FIFO, or a link to a plain file, to
// a device, to a FIFO or to a directory, each out of the tree.
enum class Planted { Fifo, LinkOut, LinkToZero, LinkToFifo, LinkToDir };

struct FileCase {
  const char* call;
  // Where the entry goes for the call on behalf of `id`; whatever else the
  // call needs is made beside it.
  std::function<fs::path(const std::string& id)> place;
  std::function<std::string(const std::string& id)> body;
  std::string expected;
  // The answer for a link to a plain file out of the tree where the call
  // reads through it, made of that file's text.
  std::function<std::string(const std::string& linked)> through_link = nullptr;
};

// A through_link answer that does not depend on the linked file's text.
std::function<std::string(const std::string&)> answer(std::string text) {
  return [text = std::move(text)](const std::string&) { return text; };
}

std::string ok_or(bool ok, std::string_view yes, std::string_view no) {
  return std::string(ok ? yes : no);
}

// The text before the first ':', the code or head of a refusal.
std::string head(const std::string& text) { return text.substr(0, text.find(':')); }

// Every other file the system reads or writes, with a FIFO or a link out of
// the tree in its place: a reader takes only a regular file, and a file a
// user may link (the history, the reminder cache, the stored context, the
// status record, a fork's sources, the log, the transcript) through a link
// too, never a device, FIFO or directory at its end; a writer replaces the
// entry, and a log is emptied in place only when it is a plain file.
TEST_F(StateEntries, EveryFileIsReadOnlyWhenPlainAndReplacedWhenWritten) {
  namespace ctx = live::context;
  namespace na = vrel::new_alarm;
  const fs::path scratch = scratch_.path();
  const fs::path psyche = v::psyche_dir();
  const auto in_dir = [](fs::path dir) {
    fs::create_directories(dir);
    return dir;
  };
  const auto history = [&](const std::string& id) {
    return in_dir(scratch / "proj" / id / ".claude") / "LIVE_AGENT_IDS.json";
  };
  const auto in_project = [&](const std::string& id) {
    (void)platform::env::set_current_dir(scratch / "proj" / id);
  };
  const auto handoff = [&](const std::string& id) {
    return in_dir(scratch / "handoff" / id) / "wrapper-state.json";
  };
  const auto cache = [](const std::string& id) { return v::pulses_dir() / (id + ".json"); };
  const auto md = [&](const std::string& id) { return psyche / (id + ".md"); };
  const auto memformat = [&](const std::string& id) { return psyche / (id + "-memformat.xml"); };
  const auto with_md = [&](const std::string& id) {
    selfcheck::write_file(md(id), "ctx");
    return memformat(id);
  };
  const auto excerpt_dir = [&](const std::string& id) { return in_dir(scratch / "excerpt" / id); };
  const auto transcript = [&](const std::string& id) { return excerpt_dir(id) / "t.jsonl"; };
  const auto excerpt = [&](const std::string& id) { return excerpt_dir(id) / "out.jsonl"; };
  const auto log = [&](const std::string& id) { return psyche / (id + ".log"); };
  const auto logs = [&](const std::string& id) { return scratch / "logs" / id; };
  const auto excerpt_tag = [&](const std::string& id) {
    auto got = vrel::echo_commune::extract_excerpt(transcript(id), excerpt(id), 0, 65536);
    return std::string(
        vrel::echo_commune::excerpt_source_fields(vrel::echo_commune::excerpt_source_of(got)).tag);
  };
  const auto relocate = [&](const std::string& id) {
    live::start::relocate_log_file(log(id), logs(id), "agent.log");
    return std::string("done");
  };
  const auto drained = [&](const std::string& id) {
    std::vector<na::AlarmEntry> entries = {{1, "due"}};
    na::drain_due_into_cache(entries, id, cache(id));
    return std::to_string(entries.size()) + " pending";
  };

  const FileCase cases[] = {
      {"read_project_ids", history,
       [&](const std::string& id) {
         in_project(id);
         platform::console::Capture capture;
         return std::to_string(common::agent_ids::read_project_ids().ids.size()) + " ids";
       },
       "0 ids"},
      {"bump", history,
       [&](const std::string& id) {
         in_project(id);
         platform::console::Capture capture;
         common::agent_ids::bump("alpha", common::agent_ids::AgentEvent::Commune);
         return std::string("done");
       },
       "done"},
      {"agent_ids::write_to", history,
       [&](const std::string& id) {
         return ok_or(common::agent_ids::write_to(history(id), {}).has_value(), "written",
                      "failed");
       },
       "written"},
      {"wrapper_state::load_and_delete", handoff,
       [&](const std::string& id) {
         return ok_or(common::wrapper_state::load_and_delete(handoff(id)).has_value(), "a record",
                      "nothing");
       },
       "nothing"},
      {"wrapper_state::write_atomic", handoff,
       [&](const std::string& id) {
         return ok_or(common::wrapper_state::write_atomic(handoff(id), {"s", 1, 2}).has_value(),
                      "written", "failed");
       },
       "written"},
      {"load_with_mtime", cache,
       [&](const std::string& id) {
         return std::to_string(na::load_with_mtime(cache(id)).entries.size()) + " entries";
       },
       "0 entries"},
      {"add_to_cache", cache,
       [&](const std::string& id) {
         return ok_or(na::add_to_cache(cache(id), {1, "m"}).has_value(), "stored", "refused");
       },
       "refused", answer("stored")},
      // Read through the link, the file is the truth: it holds no reminder.
      {"drain_due_into_cache", cache, drained, "1 pending", answer("0 pending")},
      {"write_back", cache,
       [&](const std::string& id) {
         na::write_back(cache(id), {{1, "m"}});
         return std::string("done");
       },
       "done"},
      {"build_passive_ctx", cache,
       [&](const std::string& id) {
         live::wrapper::PsycheWrapperState state;
         state.self_id = id;
         return ok_or(live::wrapper::build_passive_ctx(state).empty(), "no block", "a block");
       },
       "no block"},
      {"load_psyche_context, <id>.md", md,
       [&](const std::string& id) { return ctx::load_psyche_context(id).value_or("nothing"); },
       "nothing", [](const std::string& linked) { return linked; }},
      {"load_psyche_context, <id>-memformat.xml", with_md,
       [&](const std::string& id) { return ctx::load_psyche_context(id).value_or("nothing"); },
       "ctx",
       [](const std::string& linked) { return "<memformat>\n" + linked + "</memformat>\n\nctx"; }},
      {"read_psyche_status", [](const std::string& id) { return ctx::psyche_status_path(id); },
       [&](const std::string& id) {
         return ok_or(ctx::read_psyche_status(id).has_value(), "a status", "nothing");
       },
       "nothing"},
      {"amend_signoff_result", md,
       [&](const std::string& id) {
         auto amended = ctx::amend_signoff_result(id, "note");
         return amended ? std::string("amended") : head(amended.error());
       },
       "failed to read context file", answer("amended")},
      {"fork_files_only, <src>.md", md,
       [&](const std::string& id) {
         auto forked = live::fork::fork_files_only(id, id + "-new");
         return forked ? std::string("forked") : head(forked.error());
       },
       "COPY_FAILED", answer("forked")},
      {"fork_files_only, <src>-memformat.xml", with_md,
       [&](const std::string& id) {
         platform::console::Capture capture;
         auto forked = live::fork::fork_files_only(id, id + "-new");
         return ok_or(forked.has_value(), "forked", "refused") +
                ok_or(fs::exists(memformat(id + "-new")), ", memformat", ", no memformat");
       },
       "forked, no memformat", answer("forked, memformat")},
      {"extract_excerpt, source", transcript, excerpt_tag, "io_err", answer("ok")},
      {"extract_excerpt, destination",
       [&](const std::string& id) {
         selfcheck::write_file(
             transcript(id),
             R"({"type":"user","timestamp":"2024-04-20T08:00:10+00:00","message":{"content":"hi"}})"
             "\n");
         return excerpt(id);
       },
       excerpt_tag, "ok"},
      {"relocate_log_file, source", log, relocate, "done"},
      {"relocate_log_file, destination",
       [&](const std::string& id) {
         selfcheck::write_file(log(id), "log\n");
         return in_dir(logs(id)) / "agent.log";
       },
       relocate, "done"},
      {"write_last_commune_epoch",
       [&](const std::string& id) { return perch(id) / ".last-commune-epoch"; },
       [&](const std::string& id) {
         v::write_last_commune_epoch(id, 5);
         return std::string("done");
       },
       "done"},
  };
  const Planted planted[] = {Planted::Fifo, Planted::LinkOut, Planted::LinkToZero,
                             Planted::LinkToFifo, Planted::LinkToDir};
  const char* const planted_names[] = {"fifo", "out", "zero", "to-fifo", "to-dir"};

  struct Call {
    const FileCase* c;
    Planted planted;
    std::string id;
    std::unique_ptr<test_child::Child> child;
  };
  std::vector<Call> calls;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (std::size_t k = 0; k < std::size(planted); ++k) {
      const std::string id = "f" + std::to_string(i) + "-" + planted_names[k];
      const fs::path path = cases[i].place(id);
      switch (planted[k]) {
        case Planted::Fifo:
          fifo(path);
          break;
        case Planted::LinkOut:
          selfcheck::write_file(outside_ / (id + ".txt"), "keep " + id);
          link(outside_ / (id + ".txt"), path);
          break;
        case Planted::LinkToZero:
          link("/dev/zero", path);
          break;
        case Planted::LinkToFifo:
          fifo(outside_ / (id + ".fifo"));
          link(outside_ / (id + ".fifo"), path);
          break;
        case Planted::LinkToDir:
          fs::create_directory(outside_ / (id + ".dir"));
          link(outside_ / (id + ".dir"), path);
          break;
      }
      calls.push_back({&cases[i], planted[k], id, nullptr});
    }
  }
  for (Call& call : calls) {
    call.child = std::make_unique<test_child::Child>(
        bounded([&call] { return call.c->body(call.id); }, 256UL << 20));
  }
  // Every call is quick; the bound is for the loaded, instrumented machine.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int hung = 0, aborted = 0, wrong = 0;
  for (Call& call : calls) {
    SCOPED_TRACE(std::string(call.c->call) + ", " + call.id);
    const auto text = call.child->result_by(deadline);
    const Outcome outcome = outcome_of(text);
    hung += outcome == Outcome::Hung;
    aborted += outcome == Outcome::Aborted;
    EXPECT_EQ(outcome_text(outcome), "returned") << text.value_or("");
    if (outcome == Outcome::Returned) {
      const std::string expected = call.planted == Planted::LinkOut && call.c->through_link
                                       ? call.c->through_link("keep " + call.id)
                                       : call.c->expected;
      wrong += *text != expected;
      EXPECT_EQ(*text, expected);
    }
  }
  // Nothing outside the tree was written.
  int written_outside = 0;
  for (const Call& call : calls) {
    std::error_code ec;
    bool changed = false;
    fs::path kept;
    switch (call.planted) {
      case Planted::LinkOut:
        kept = outside_ / (call.id + ".txt");
        changed = !fs::exists(kept) || selfcheck::read_file(kept) != "keep " + call.id;
        break;
      case Planted::LinkToFifo:
        kept = outside_ / (call.id + ".fifo");
        changed = fs::symlink_status(kept, ec).type() != fs::file_type::fifo;
        break;
      case Planted::LinkToDir:
        kept = outside_ / (call.id + ".dir");
        changed = !fs::is_directory(kept, ec) || !fs::is_empty(kept, ec);
        break;
      default:
        continue;
    }
    written_outside += changed;
    EXPECT_FALSE(changed) << call.c->call << " changed " << kept;
  }
  EXPECT_EQ(hung + aborted + wrong + written_outside, 0)
      << hung << " hung, " << aborted << " aborted, " << wrong << " returned a wrong answer, "
      << written_outside << " wrote outside the tree, of " << calls.size() << " calls";
}

}  // namespace

}  // namespace state_entries_test
