// Every function that joins an outside id into a path refuses an id that is
// not one path component before it forms any path: it reads nothing, writes
// nothing, and gives its own refusal or nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "common/deliver.hpp"
#include "common/id_validate.hpp"
#include "common/listener.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "live/context.hpp"
#include "live/start.hpp"
#include "live/wrapper/wrapper.hpp"
#include "platform/console.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "selfcheck/check.hpp"
#include "vrel/hook_idle.hpp"
#include "vrel/new_alarm.hpp"

namespace path_component_test {

namespace {

namespace fs = std::filesystem;
namespace v = common::vrelery;
using namespace std::chrono_literals;

// Every entry below `root`: its relative path, and a file's content.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string line = fs::relative(entry.path(), root).string();
    line += entry.is_directory() ? "/" : " = " + selfcheck::read_file(entry.path());
    entries.insert(std::move(line));
  }
  return entries;
}

void plant(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  selfcheck::write_file(path, text);
}

TEST(PathComponentRule, TraversingIdsTouchNothingAtAnySink) {
  selfcheck::EnvGuard guard{"ZYK_HOME", "VREL_ECHO_COMMUNE"};
  selfcheck::ScratchDir scratch;
  const fs::path& root = scratch.path();
  platform::env::set("ZYK_HOME", (root / "home").native());
  platform::env::unset("VREL_ECHO_COMMUNE");
  // The state tree exists already, so that no getter adds to it.
  for (const auto& dir : {v::vrelery_dir(), v::psyche_dir(), v::status_dir(), v::pulses_dir()}) {
    ASSERT_TRUE(fs::is_directory(dir));
  }
  const fs::path log_dir = root / "home" / "logs" / "agent";
  plant(root / "home" / "agent.log", "old log\n");

  const std::string ids[] = {"../../outside", (root / "abs").string(), "a/b", "..", ""};
  // What each sink would reach through such an id, were it taken: a live,
  // ready record of this process with a ready psyche, stored context, a
  // status record and an outstanding pulse (for two of the ids the status
  // record and the pulses share a file, and the pulses win).
  const auto record =
      common::types::InfoJson::create("bait", "listen", platform::process::current_pid(), "S",
                                      common::types::PerchState::Live, std::nullopt, std::nullopt);
  for (const auto& id : ids) {
    plant(v::info_json_path(id), record.to_json());
    plant(v::ready_file(id), "");
    plant(v::ready_file(id + "-psyche"), "");
    plant(live::context::context_dir() / (id + ".md"), "stored context\n");
    plant(live::context::psyche_status_path(id),
          R"({"generation":3,"session_name":"n","last_started":"t"})");
    plant(v::pulses_dir() / (id + ".json"), R"([{"epoch":99999999999,"message":"later"}])");
  }
  const auto before = tree(root);

  // Each sink, and what it gave: the empty text when it did nothing.
  struct Sink {
    const char* name;
    std::function<std::string(const std::string&)> call;
  };
  const Sink sinks[] = {
      {"write_more_done_sentinel",
       [](const std::string& id) {
         vrel::hook_idle::write_more_done_sentinel(id);
         return "";
       }},
      {"write_last_commune_epoch",
       [](const std::string& id) {
         v::write_last_commune_epoch(id, 42);
         return "";
       }},
      {"bump_commune_cursor",
       [](const std::string& id) {
         v::bump_commune_cursor(id);
         return "";
       }},
      {"mark_has_messages",
       [](const std::string& id) {
         common::spool::mark_has_messages(id);
         return "";
       }},
      {"spool_message",
       [](const std::string& id) {
         return common::spool::spool_message(id, "alice", "hi", v::vrelery_dir()) ? "stored" : "";
       }},
      {"deliver",
       [](const std::string& id) {
         common::deliver::deliver(id, "alice", "hi");
         return "";
       }},
      {"PerchListener::bind",
       [](const std::string& id) {
         return common::listener::PerchListener::bind(id, 10ms) ? "bound" : "";
       }},
      {"fire_alarm",
       [](const std::string& id) {
         vrel::new_alarm::fire_alarm({1, "due"}, id);
         return "";
       }},
      {"relocate_log_file",
       [&](const std::string& id) {
         live::start::relocate_log_file(root / "home" / "agent.log", log_dir, id);
         return "";
       }},
      {"is_perch_online",
       [](const std::string& id) { return v::is_perch_online(id) ? "online" : ""; }},
      {"is_perch_online_or_parent",
       [](const std::string& id) { return v::is_perch_online_or_parent(id) ? "online" : ""; }},
      {"is_perch_pid_alive",
       [](const std::string& id) { return v::is_perch_pid_alive(id) ? "alive" : ""; }},
      {"perch_info_exists",
       [](const std::string& id) { return v::perch_info_exists(id) ? "exists" : ""; }},
      {"load_psyche_context",
       [](const std::string& id) { return live::context::load_psyche_context(id).value_or(""); }},
      {"read_psyche_status",
       [](const std::string& id) { return live::context::read_psyche_status(id) ? "status" : ""; }},
      {"build_passive_ctx",
       [](const std::string& id) {
         live::wrapper::PsycheWrapperState state;
         state.self_id = id;
         return live::wrapper::build_passive_ctx(state);
       }},
  };
  platform::console::Capture capture;
  for (const auto& sink : sinks) {
    for (const auto& id : ids) {
      ASSERT_FALSE(common::id_validate::is_plain_component(id)) << id;
      EXPECT_EQ(sink.call(id), "") << sink.name << "(\"" << id << "\")";
    }
  }
  const auto after = tree(root);
  for (const auto& entry : after) {
    EXPECT_TRUE(before.contains(entry)) << "written: " << entry;
  }
  for (const auto& entry : before) {
    EXPECT_TRUE(after.contains(entry)) << "changed or gone: " << entry;
  }
}

}  // namespace

}  // namespace path_component_test
