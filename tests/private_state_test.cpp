// A user's state on a machine with other users: a state root the system
// makes is private from its mkdir on, while a root that exists (and every
// parent) keeps its mode; a file the system rewrites keeps the permission
// bits and the group of the file it replaces (through a link of the user's:
// those of the file it names), never setuid, setgid or sticky, and a new
// file is made as it always was. Each table runs as root and as the user
// nobody (root may enter and read anything), under the umask 022. A file
// root rewrites stays its owner's, and a file system that refuses modes or
// owners fails no write.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "child_process.hpp"
#include "common/agent_ids.hpp"
#include "common/listener.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/vrelery.hpp"
#include "common/wrapper_state.hpp"
#include "live/context.hpp"
#include "live/fork.hpp"
#include "live/start.hpp"
#include "platform/env.hpp"
#include "selfcheck/check.hpp"
#include "syscall_faults.hpp"
#include "vrel/echo_commune.hpp"
#include "vrel/new_alarm.hpp"

namespace private_state_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;

constexpr gid_t kNogroup = test_child::kNobody;

// The mode bits of what is at `path` (a link not followed), in octal;
// "link" for a link, "<none>" when nothing is there.
std::string mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "<none>";
  if (S_ISLNK(st.st_mode)) return "link";
  return fmt::format("{:o}", st.st_mode & 07777);
}

gid_t group_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_gid : static_cast<gid_t>(-1);
}

// "<mode> <owner> <group>" of what is at `path` (a link not followed).
std::string attributes_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "<none>";
  return fmt::format("{:o} {} {}", st.st_mode & 07777, st.st_uid, st.st_gid);
}

// The state root and a PATH without git, for the writers of the table.
void use_scratch_state(const fs::path& dir) {
  platform::env::set("ZYK_HOME", (dir / "root").native());
  platform::env::set("PATH", (dir / "no-git").native());
}

void chown_tree(const fs::path& dir, uid_t user) {
  EXPECT_EQ(::lchown(dir.c_str(), user, user), 0) << dir;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
}

// Runs `body` in a child under the umask 022, as root or (with `nobody`,
// `dir` then handed to nobody first) as the user nobody; the child's text.
std::string in_child(bool nobody, const fs::path& dir, const std::function<std::string()>& body) {
  const auto run = [&] {
    ::umask(022);
    return body();
  };
  if (!nobody) return test_child::Child(run).result();
  chown_tree(dir, test_child::kNobody);
  return test_child::as_nobody(run);
}

// The variables that choose the state root, all unset.
void unset_root_variables() {
  for (const char* name : {"ZYK_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_STATE_HOME", "HOME"}) {
    platform::env::unset(name);
  }
}

struct RootCase {
  const char* name;
  std::vector<std::pair<const char*, mode_t>> existing;    // directories made first, under the base
  std::vector<std::pair<const char*, const char*>> env;    // paths under the base
  const char* root;                                        // zyk_home(), under the base
  std::vector<std::pair<const char*, const char*>> modes;  // what each directory has afterwards
};

const RootCase kRootCases[] = {
    {"the default under HOME",
     {{"home", 0755}},
     {{"HOME", "home"}},
     "home/.local/state/zyk",
     {{"home", "755"},
      {"home/.local", "755"},
      {"home/.local/state", "755"},
      {"home/.local/state/zyk", "700"},
      {"home/.local/state/zyk/vrelery", "755"}}},
    {"the default under a missing XDG_STATE_HOME",
     {{"home", 0755}},
     {{"HOME", "home"}, {"XDG_STATE_HOME", "state"}},
     "state/zyk",
     {{"state", "755"}, {"state/zyk", "700"}}},
    {"the default under LOCALAPPDATA",
     {{"local", 0755}},
     {{"LOCALAPPDATA", "local"}},
     "local/zyk",
     {{"local", "755"}, {"local/zyk", "700"}}},
    {"a missing ZYK_HOME", {}, {{"ZYK_HOME", "custom"}}, "custom", {{"custom", "700"}}},
    {"a missing ZYK_HOME with missing parents",
     {},
     {{"ZYK_HOME", "a/b/zyk"}},
     "a/b/zyk",
     {{"a", "755"}, {"a/b", "755"}, {"a/b/zyk", "700"}, {"a/b/zyk/vrelery", "755"}}},
    {"a missing ZYK_HOME named with a final slash",
     {},
     {{"ZYK_HOME", "slashed/"}},
     "slashed/",
     {{"slashed", "700"}}},
    {"a missing ZYK_HOME in a parent of mode 0751",
     {{"parent", 0751}},
     {{"ZYK_HOME", "parent/zyk"}},
     "parent/zyk",
     {{"parent", "751"}, {"parent/zyk", "700"}}},
    {"an existing ZYK_HOME of mode 0755",
     {{"custom", 0755}},
     {{"ZYK_HOME", "custom"}},
     "custom",
     {{"custom", "755"}, {"custom/vrelery", "755"}}},
    {"an existing ZYK_HOME of mode 0750",
     {{"custom", 0750}},
     {{"ZYK_HOME", "custom"}},
     "custom",
     {{"custom", "750"}}},
    {"an existing default root of mode 0755",
     {{"home", 0755},
      {"home/.local", 0755},
      {"home/.local/state", 0755},
      {"home/.local/state/zyk", 0755}},
     {{"HOME", "home"}},
     "home/.local/state/zyk",
     {{"home/.local/state/zyk", "755"}}},
    {"an existing default root of mode 0750",
     {{"state", 0700}, {"state/zyk", 0750}},
     {{"XDG_STATE_HOME", "state"}},
     "state/zyk",
     {{"state", "700"}, {"state/zyk", "750"}}},
};

// The root a case's variables choose, made by zyk_home; "" when every
// directory has the mode the case expects, else what differs.
std::string root_case(const RootCase& c, bool nobody) {
  selfcheck::ScratchDir scratch;
  const fs::path base = scratch.path();
  for (const auto& [dir, mode] : c.existing) {
    fs::create_directories(base / dir);
    EXPECT_EQ(::chmod((base / dir).c_str(), mode), 0);
  }
  return in_child(nobody, base, [&] {
    unset_root_variables();
    for (const auto& [name, value] : c.env) platform::env::set(name, (base / value).native());
    std::string wrong;
    const fs::path root = v::zyk_home();
    if (root != base / c.root) wrong += "the root is " + root.native() + "; ";
    (void)v::vrelery_dir();
    for (const auto& [dir, mode] : c.modes) {
      if (mode_of(base / dir) != mode)
        wrong += fmt::format("{} is {}, not {}; ", dir, mode_of(base / dir), mode);
    }
    return wrong;
  });
}

TEST(PrivateRoot, MadeByTheSystemIsPrivateAndAnExistingOneKeepsItsMode) {
  for (const bool nobody : {false, true}) {
    for (const RootCase& c : kRootCases) {
      EXPECT_EQ(root_case(c, nobody), "") << c.name << (nobody ? ", as nobody" : ", as root");
    }
  }
}

// A root another process makes, at a mode of its own, between the look for
// the root and its mkdir: it is used as it is.
TEST(PrivateRoot, ARootMadeMeanwhileKeepsItsMode) {
  selfcheck::ScratchDir scratch;
  const std::string outcome = in_child(false, scratch.path(), [&] {
    unset_root_variables();
    std::size_t mkdir_at = 0;
    {
      platform::env::set("ZYK_HOME", (scratch.path() / "counted").native());
      syscall_faults::Plan counting;
      (void)v::zyk_home();
      const auto names = counting.names();
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == "mkdir") mkdir_at = i + 1;
      }
    }
    if (mkdir_at == 0) return std::string("the root was not made by a mkdir of its own");
    const fs::path root = scratch.path() / "raced";
    platform::env::set("ZYK_HOME", root.native());
    {
      syscall_faults::Plan plan(mkdir_at, [&] { ::mkdir(root.c_str(), 0750); });
      if (v::zyk_home() != root) return std::string("another root");
    }
    return mode_of(root);
  });
  EXPECT_EQ(outcome, "750");
}

// ---- Rewritten files --------------------------------------------------------

std::string history_text(std::string_view id) {
  return R"({"version":2,"ids":[{"id":")" + std::string(id) +
         R"(","last_active":"2026-01-01T00:00:00Z"}],"last_used":")" + std::string(id) + R"("})";
}

const char* const kRecord =
    R"({"vrel_id":"x","started":"s","mode":"listen","pid":1,"session_id":"sid","state":"live"})";
const char* const kCache = R"([{"epoch":4102444800,"message":"later"}])";

// A writer of the one replacement mechanism, on the file at place(tag).
struct Writer {
  const char* name;
  std::function<fs::path(const fs::path& dir, const std::string& tag)> place;
  std::string seed;  // an earlier text the writer takes
  // Rewrites the file: "" when it did, else why not.
  std::function<std::string(const fs::path& file, const fs::path& dir, const std::string& tag)> run;
  bool follows_link = true;    // false: a link in the file's place is refused, and stays
  bool makes_new = true;       // whether it makes the file when there is none
  bool replaces_plain = true;  // false: a plain file is rewritten in place
};

std::string ok_or(bool ok, const char* what) { return ok ? "" : what; }

std::vector<Writer> writers() {
  const auto in_dir = [](const char* pattern) {
    return [pattern](const fs::path& dir, const std::string& tag) {
      return dir / fmt::format(fmt::runtime(pattern), tag);
    };
  };
  return {
      {"atomic_write_string", in_dir("{}.json"), "old",
       [](const fs::path& file, const fs::path&, const std::string&) {
         return ok_or(v::atomic_write_string(file, "new").has_value(), "not written");
       }},
      {"atomic_update_string", in_dir("{}.txt"), "old",
       [](const fs::path& file, const fs::path&, const std::string&) {
         auto updated =
             v::atomic_update_string(file, 1 << 20, platform::files::FinalLink::Follow,
                                     [](const std::optional<std::string>& text) {
                                       return std::optional<std::string>(text.value_or("") + "!");
                                     });
         return ok_or(updated.has_value(), "not updated");
       }},
      {"perch record, marked busy",
       [](const fs::path&, const std::string& tag) {
         fs::create_directories(v::perch_dir(tag));
         return v::info_json_path(tag);
       },
       kRecord,
       [](const fs::path& file, const fs::path&, const std::string&) {
         common::listener::mark_info_pid_busy(file);
         return ok_or(selfcheck::read_file(file).find("\"BUSY\"") != std::string::npos,
                      "not marked");
       },
       false, false},
      {"commune cursor",
       [](const fs::path&, const std::string& tag) {
         fs::create_directories(v::perch_dir(tag));
         return v::last_commune_epoch_path(tag);
       },
       "1",
       [](const fs::path& file, const fs::path&, const std::string& tag) {
         v::write_last_commune_epoch(tag, 1713600000);
         return ok_or(selfcheck::read_file(file) == "1713600000", "not bumped");
       }},
      {"project history, bumped", in_dir("{}/.claude/LIVE_AGENT_IDS.json"), history_text("zorvel"),
       [](const fs::path& file, const fs::path&, const std::string&) {
         common::agent_ids::bump_at(file, "kembrin", common::agent_ids::AgentEvent::Start);
         return ok_or(common::agent_ids::read_from(file).last_used == "kembrin", "not bumped");
       }},
      {"project history, written", in_dir("{}-ids.json"), history_text("zorvel"),
       [](const fs::path& file, const fs::path&, const std::string&) {
         common::agent_ids::AgentIdsState state;
         state.last_used = "kembrin";
         return ok_or(common::agent_ids::write_to(file, state).has_value(), "not written");
       }},
      {"reminder cache, added to", in_dir("{}-pulses.json"), kCache,
       [](const fs::path& file, const fs::path&, const std::string&) {
         return ok_or(vrel::new_alarm::add_to_cache(file, {1, "new"}).has_value(), "not added");
       }},
      {"reminder cache, written back", in_dir("{}-cache.json"), kCache,
       [](const fs::path& file, const fs::path&, const std::string&) {
         vrel::new_alarm::write_back(file, {{4102444800, "other"}});
         return ok_or(selfcheck::read_file(file).find("other") != std::string::npos, "not written");
       }},
      {"hand-off record", in_dir("{}-wrapper-state.json"), "{}",
       [](const fs::path& file, const fs::path&, const std::string&) {
         return ok_or(common::wrapper_state::write_atomic(file, {"uuid", 2, 3}).has_value(),
                      "not written");
       }},
      {"stored context, amended",
       [](const fs::path&, const std::string& tag) { return v::psyche_dir() / (tag + ".md"); },
       "# notes\n",
       [](const fs::path& file, const fs::path&, const std::string& tag) {
         auto amended = live::context::amend_signoff_result(tag, "after signoff");
         if (!amended) return amended.error();
         return ok_or(selfcheck::read_file(file).ends_with("after signoff\n"), "not amended");
       },
       true, false},
      {"transcript excerpt", in_dir("{}-excerpt.jsonl"), "old\n",
       [](const fs::path& file, const fs::path& dir, const std::string& tag) {
         const fs::path source = dir / (tag + "-transcript.jsonl");
         selfcheck::write_file(source, "{}\n");
         return ok_or(vrel::echo_commune::extract_excerpt(source, file, 0, 1 << 20).has_value(),
                      "not made");
       }},
      {"log relocation, the log emptied", in_dir("{}.log"), "the last run\n",
       [](const fs::path& file, const fs::path& dir, const std::string& tag) {
         live::start::relocate_log_file(file, dir / (tag + "-old"), "run.log");
         std::error_code ec;
         return ok_or(fs::file_size(file, ec) == 0 && !ec, "not emptied");
       },
       true, false, false},
      {"log relocation, the earlier copy", in_dir("{}-old/run.log"), "an earlier run\n",
       [](const fs::path& file, const fs::path& dir, const std::string& tag) {
         const fs::path log = dir / (tag + "-run.log");
         selfcheck::write_file(log, "the last run\n");
         live::start::relocate_log_file(log, file.parent_path(), "run.log");
         return ok_or(selfcheck::read_file(file) == "the last run\n", "not copied");
       }},
      {"fork, over an earlier context",
       [](const fs::path&, const std::string& tag) { return v::psyche_dir() / (tag + ".md"); },
       "# earlier\n",
       [](const fs::path& file, const fs::path&, const std::string& tag) {
         selfcheck::write_file(v::psyche_dir() / (tag + "-src.md"), "# source\n");
         auto forked = live::fork::fork_files_only(tag + "-src", tag);
         if (!forked) return forked.error();
         return ok_or(selfcheck::read_file(file) == "# source\n", "not copied");
       }},
  };
}

// How the file is there before the writer runs, and what it has afterwards.
struct Start {
  const char* name;
  std::optional<mode_t> mode;  // nothing: no file at all
  bool linked = false;         // in the file's place, a link to the user's file
  const char* expected;        // the mode afterwards (the link's file's, when followed)
};

const Start kStarts[] = {
    {"0600", 0600, false, "600"},
    {"0640", 0640, false, "640"},
    {"0600 behind a link", 0600, true, "600"},
    {"0640 behind a link", 0640, true, "640"},
    {"07640, setuid, setgid and sticky", 07640, false, "640"},
    {"none", std::nullopt, false, "644"},
    {"a link whose file is gone", std::nullopt, true, "644"},
};

// One writer from one start, in `dir`: "" when it went as it should.
std::string rewrite(const Writer& w, const Start& s, const fs::path& dir, const std::string& tag) {
  if (!s.mode && !w.makes_new) return "";
  if (s.mode && (*s.mode & 07000) && !w.replaces_plain) return "";
  const fs::path file = w.place(dir, tag);
  fs::create_directories(file.parent_path());
  const fs::path linked = dir / "notes" / tag;
  fs::create_directories(linked.parent_path());
  if (s.mode) {
    selfcheck::write_file(s.linked ? linked : file, w.seed);
    ::chmod((s.linked ? linked : file).c_str(), *s.mode);
  }
  if (s.linked) fs::create_symlink(linked, file);
  const std::string before = mode_of(linked);
  const bool refused = s.linked && !w.follows_link;
  std::string wrong = w.run(file, dir, tag);
  if (refused) {
    wrong = mode_of(file) == "link" ? "" : "the link was replaced; ";
  } else if (mode_of(file) != s.expected) {
    wrong += fmt::format("the file is {}, not {}; ", mode_of(file), s.expected);
  }
  if (s.linked &&
      (mode_of(linked) != before || (s.mode && selfcheck::read_file(linked) != w.seed))) {
    wrong += "the link's file changed; ";
  }
  if (fs::exists(v::atomic_temp_sibling(file))) wrong += "a sibling is left; ";
  return wrong;
}

// As root, as nobody, and where files cannot be locked (each writer then
// fills a sibling of its own).
TEST(KeptBits, ARewrittenFileKeepsThePermissionBitsOfTheFileItReplaces) {
  const auto table = writers();
  for (const char* run : {"as root", "as nobody", "without locks"}) {
    const bool nobody = run == std::string_view("as nobody");
    selfcheck::ScratchDir scratch;
    const std::string wrong = in_child(nobody, scratch.path(), [&] {
      std::optional<syscall_faults::FailEvery> no_locks;
      if (run == std::string_view("without locks")) no_locks.emplace("flock", ENOLCK);
      // No git: the amendment's file work alone.
      use_scratch_state(scratch.path());
      std::string text;
      int n = 0;
      for (const Writer& w : table) {
        for (const Start& s : kStarts) {
          const std::string tag = fmt::format("case-{}", n++);
          if (auto got = rewrite(w, s, scratch.path(), tag); !got.empty()) {
            text += fmt::format("{}, from {}: {}\n", w.name, s.name, got);
          }
        }
      }
      return text;
    });
    EXPECT_EQ(wrong, "") << run;
  }
}

// While the new text is written, the sibling already has the bits it will
// keep: at no moment can another user open it where the file it replaces
// would not let them.
TEST(KeptBits, TheSiblingIsNeverMoreOpenThanTheFileItReplaces) {
  const struct {
    const char* name;
    std::optional<mode_t> target;  // the file replaced, if any
    mode_t source;                 // of a copy's source
    bool copy;
    bool stale;  // a sibling a dead writer left, at 0644
    const char* mode;
  } cases[] = {
      {"written over 0600", 0600, 0, false, false, "600"},
      {"written over 0640, a sibling left at 0644", 0640, 0, false, true, "640"},
      {"copied anew from 0600", std::nullopt, 0600, true, false, "600"},
      {"copied over 0600 from 0644", 0600, 0644, true, false, "600"},
  };
  for (const auto& c : cases) {
    selfcheck::ScratchDir scratch;
    const fs::path target = scratch.path() / "target.log";
    const fs::path source = scratch.path() / "source.log";
    const fs::path sibling = v::atomic_temp_sibling(target);
    const auto seed = [&] {
      fs::remove(target);
      if (c.target) {
        selfcheck::write_file(target, "earlier");
        ::chmod(target.c_str(), *c.target);
      }
      selfcheck::write_file(source, "copied");
      ::chmod(source.c_str(), c.source);
      if (c.stale) {
        selfcheck::write_file(sibling, "left");
        ::chmod(sibling.c_str(), 0644);
      }
    };
    const auto write = [&] {
      return c.copy ? v::atomic_copy_file(source, target) : v::atomic_write_string(target, "new");
    };
    const std::string outcome = in_child(false, scratch.path(), [&] {
      seed();
      std::size_t first_write = 0;
      {
        syscall_faults::Plan counting;
        if (!write()) return std::string("not written");
        const auto names = counting.names();
        const auto at = std::find(names.begin(), names.end(), "write");
        first_write = static_cast<std::size_t>(at - names.begin()) + 1;
      }
      seed();
      std::string seen;
      {
        syscall_faults::Plan plan(first_write, [&] { seen = mode_of(sibling); });
        if (!write()) return std::string("not written");
      }
      return seen + " " + mode_of(target);
    });
    EXPECT_EQ(outcome, fmt::format("{} {}", c.mode, c.mode)) << c.name;
  }
}

// The group the bits were given to comes along, also where the owner cannot
// be given; where the user may not give the new file that group, its bits
// for the group are dropped. A copy made
// anew takes its source's bits (never setuid, setgid or sticky) and group,
// and over an earlier file only the bits both files grant, in that file's
// group.
TEST(KeptBits, TheGroupComesWithItsBitsOrTheBitsAreDropped) {
  const struct {
    const char* name;
    bool nobody;
    gid_t group;  // of the file replaced, or of the source of a copy made anew
    bool copy;
    bool anew;
    mode_t source_mode;
    const char* mode;
    gid_t expected_group;
    bool roots_file = false;  // the file replaced is root's, not the writer's
  } cases[] = {
      {"rewritten by root, in the group nogroup", false, kNogroup, false, false, 0640, "640",
       kNogroup},
      {"rewritten by nobody, in the group root", true, 0, false, false, 0640, "600", kNogroup},
      {"rewritten by nobody, root's file in the group nogroup", true, kNogroup, false, false, 0640,
       "640", kNogroup, true},
      {"copied anew by root from a file of the group nogroup", false, kNogroup, true, true, 0640,
       "640", kNogroup},
      {"copied anew by nobody from a setuid and setgid file", true, kNogroup, true, true, 06750,
       "750", kNogroup},
      {"copied by root over a file of the group nogroup", false, kNogroup, true, false, 0640, "600",
       kNogroup},
  };
  for (const auto& c : cases) {
    selfcheck::ScratchDir scratch;
    const fs::path source = scratch.path() / "source.log";
    const fs::path target = scratch.path() / "target.log";
    selfcheck::write_file(source, "copied");
    if (!c.anew) {
      selfcheck::write_file(target, "earlier");
      ::chmod(target.c_str(), 0640);
    }
    const uid_t owner = c.nobody && !c.roots_file ? test_child::kNobody : 0;
    if (c.nobody) chown_tree(scratch.path(), test_child::kNobody);
    EXPECT_EQ(::lchown((c.anew ? source : target).c_str(), owner, c.group), 0);
    ::chmod(source.c_str(), c.source_mode);
    const auto body = [&] {
      const auto done =
          c.copy ? v::atomic_copy_file(source, target) : v::atomic_write_string(target, "new");
      if (!done) return done.error().message;
      return fmt::format("{} {}", mode_of(target), group_of(target));
    };
    const std::string outcome =
        c.nobody ? test_child::as_nobody(body) : test_child::Child(body).result();
    EXPECT_EQ(outcome, fmt::format("{} {}", c.mode, c.expected_group)) << c.name;
  }
}

// Where the file system refuses an attribute, every writer still replaces
// its file: FAT under FUSE answers fchmod and fchown with ENOSYS, a mount
// that denies them answers EPERM (or EOPNOTSUPP), and a user namespace that
// does not map the group answers fchown with EINVAL. A refused mode leaves
// the bits the sibling was created with (the replaced file's, under the
// umask); a refused group leaves the group's bits out. The file replaced is
// 0664 in the group nogroup, so that the new file needs both calls.
TEST(RefusedAttributes, EveryWriterStillReplacesItsFile) {
  const struct {
    const char* call;
    int error;
    const char* attributes;  // of the new file
  } refusals[] = {
      {"fchmod", ENOSYS, "644 0 65534"},  {"fchmod", EPERM, "644 0 65534"},
      {"fchmod", EOPNOTSUPP, "644 0 65534"}, {"fchown", ENOSYS, "604 0 0"},
      {"fchown", EPERM, "604 0 0"},       {"fchown", EINVAL, "604 0 0"},
  };
  const auto table = writers();
  for (const auto& r : refusals) {
    const std::string run = fmt::format("{} failing with {}", r.call, std::strerror(r.error));
    selfcheck::ScratchDir scratch;
    const std::string wrong = in_child(false, scratch.path(), [&] {
      use_scratch_state(scratch.path());
      std::string text;
      int n = 0;
      for (const Writer& w : table) {
        const std::string tag = fmt::format("case-{}", n++);
        const fs::path file = w.place(scratch.path(), tag);
        fs::create_directories(file.parent_path());
        selfcheck::write_file(file, w.seed);
        ::chmod(file.c_str(), 0664);
        ::chown(file.c_str(), 0, kNogroup);
        std::string got;
        {
          syscall_faults::FailEvery refused(r.call, r.error);
          got = w.run(file, scratch.path(), tag);
        }
        // A file rewritten in place keeps what it had.
        const std::string expected = w.replaces_plain ? r.attributes : "664 0 65534";
        if (attributes_of(file) != expected) {
          got += fmt::format("the file is {}, not {}; ", attributes_of(file), expected);
        }
        if (!got.empty()) text += fmt::format("{}: {}\n", w.name, got);
      }
      return text;
    });
    EXPECT_EQ(wrong, "") << run;
  }
}

// A user's file that root rewrites (sudo with the user's environment, a root
// shell in the user's project) stays the user's, with its bits and group, so
// that the user's next write reads it and keeps what root wrote.
TEST(KeptBits, AUsersFileRewrittenByRootStaysTheUsers) {
  const auto table = writers();
  // What the file holds after each write, for the writers that build on it:
  // the user's earlier text is still there after root's write and the user's.
  const std::pair<std::string_view, std::string_view> kept[] = {
      {"atomic_update_string", "old!"},
      {"project history, bumped", "zorvel"},
      {"reminder cache, added to", "later"},
  };
  const std::string users = fmt::format("600 {0} {0}", test_child::kNobody);
  selfcheck::ScratchDir scratch;
  const fs::path dir = scratch.path();
  const auto tag_of = [](std::size_t i) { return fmt::format("case-{}", i); };
  // The user's files, 0600.
  const std::string files = test_child::Child([&] {
    use_scratch_state(dir);
    std::string text;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const fs::path file = table[i].place(dir, tag_of(i));
      fs::create_directories(file.parent_path());
      selfcheck::write_file(file, table[i].seed);
      ::chmod(file.c_str(), 0600);
      text += file.native() + "\n";
    }
    return text;
  }).result();
  // Every writer once more, in a child under the umask 022: what went wrong.
  const auto round = [&] {
    ::umask(022);
    use_scratch_state(dir);
    std::string text;
    for (std::size_t i = 0; i < table.size(); ++i) {
      const fs::path file = table[i].place(dir, tag_of(i));
      std::string got = table[i].run(file, dir, tag_of(i));
      if (attributes_of(file) != users) got += fmt::format("the file is {}; ", attributes_of(file));
      for (const auto& [name, text_kept] : kept) {
        if (table[i].name == name && selfcheck::read_file(file).find(text_kept) == std::string::npos) {
          got += fmt::format("lost \"{}\": {}; ", text_kept, selfcheck::read_file(file));
        }
      }
      if (!got.empty()) text += fmt::format("{}: {}\n", table[i].name, got);
    }
    return text;
  };
  chown_tree(dir, test_child::kNobody);
  EXPECT_EQ(test_child::Child(round).result(), "") << "as root";
  // What else root made along the way (a writer's own sources, git's lock)
  // is handed to the user; the rewritten files are left as root left them.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (files.find(entry.path().native() + "\n") == std::string::npos) {
      EXPECT_EQ(::lchown(entry.path().c_str(), test_child::kNobody, test_child::kNobody), 0);
    }
  }
  EXPECT_EQ(test_child::as_nobody(round), "") << "as the user";
}

// The spool and the registry are SQLite's: a database keeps its mode, and
// its write-ahead log and shared memory take the database's.
TEST(KeptBits, TheSpoolAndTheRegistryFilesTakeTheModeOfTheirDatabase) {
  using common::sqlite::Database;
  using common::sqlite::DbResult;
  const struct {
    const char* name;
    const char* file;  // under the scratch directory
    std::function<DbResult<Database>(const fs::path& dir)> open;
  } databases[] = {
      {"spool", "perch/spool.db",
       [](const fs::path& dir) { return common::spool::open_spool("perch", dir); }},
      {"registry", ".registry",
       [](const fs::path& dir) { return common::registry::open_registry(dir); }},
  };
  for (const bool nobody : {false, true}) {
    for (const auto& d : databases) {
      selfcheck::ScratchDir scratch;
      fs::create_directories(scratch.path() / "perch");
      const std::string outcome = in_child(nobody, scratch.path(), [&] {
        const fs::path db = scratch.path() / d.file;
        if (!d.open(scratch.path())) return std::string("not opened");
        for (const char* end : {"-wal", "-shm"}) fs::remove(db.native() + end);
        ::chmod(db.c_str(), 0640);
        auto held = d.open(scratch.path());
        if (!held || !held->exec("CREATE TABLE probe(x); INSERT INTO probe VALUES(1)")) {
          return std::string("not written");
        }
        return mode_of(db) + " " + mode_of(db.native() + "-wal") + " " +
               mode_of(db.native() + "-shm");
      });
      EXPECT_EQ(outcome, "640 640 640") << d.name << (nobody ? ", as nobody" : ", as root");
    }
  }
}

}  // namespace

}  // namespace private_state_test
