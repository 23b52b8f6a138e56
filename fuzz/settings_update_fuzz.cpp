// The settings update of the session-start hook: the input is the settings
// text, then NUL-separated the VREL and the LIVE value. No update is due
// exactly when the settings' env already holds both as texts; an update
// changes nothing but those two members (and a missing or non-object env),
// keeps every member's place, writes as valid JSON, and asks for no further
// update. The rest of the input, after one more NUL, is read as an
// environment script.
#include <algorithm>
#include <iterator>
#include <string>

#include "common/json.hpp"
#include "fuzz_target.hpp"
#include "vrel/plugin_session_start.hpp"

namespace settings_update_fuzz {

namespace {

using common::json::Json;

bool holds_text(const Json& object, const char* key, std::string_view value) {
  return object.contains(key) && object[key].is_string() && object[key].get_ref<const std::string&>() == value;
}

}  // namespace

VREL_FUZZ_TARGET(settings_update) {
  namespace pss = vrel::plugin_session_start;
  auto pieces = fuzz::split_at_nul(input);
  pieces.resize(std::max<std::size_t>(pieces.size(), 4));
  const std::string& vrel = pieces[1];
  const std::string& live = pieces[2];

  if (const auto script = pss::parse_vrel(pieces[3])) {
    fuzz::expect(script->find('"') == std::string::npos && script->find('\n') == std::string::npos,
                 "a VREL value across a quote or a line end");
    fuzz::expect(pieces[3].find("export VREL=\"" + *script + "\"") != std::string::npos,
                 "a VREL value that no export line gives");
  }

  const auto parsed = common::json::parse(pieces[0]);
  if (!parsed) {
    return;
  }
  const Json& settings = parsed->value;
  const auto update = pss::compute_settings_update(settings, vrel, live);
  const bool current = settings.is_object() && settings.contains("env") && settings["env"].is_object() &&
                       holds_text(settings["env"], "VREL", vrel) && holds_text(settings["env"], "LIVE", live);
  fuzz::expect(update.has_value() == (settings.is_object() && !current),
               "an update where none is due, or none where one is");
  if (!update) {
    return;
  }
  fuzz::expect(update->is_object() && (*update)["env"].is_object(), "an update without an env object");
  const Json& env = (*update)["env"];
  fuzz::expect(holds_text(env, "VREL", vrel) && holds_text(env, "LIVE", live), "the update misses VREL or LIVE");

  // Every member of the document keeps its place and value; env is added last.
  auto before = settings.begin();
  for (auto after = update->begin(); after != update->end(); ++after) {
    if (before == settings.end()) {
      fuzz::expect(after.key() == "env" && std::next(after) == update->end() && !settings.contains("env"),
                   "a member added that is not a missing env");
      break;
    }
    fuzz::expect(after.key() == before.key(), "a member moved or lost");
    if (after.key() != "env") {
      fuzz::expect(after.value() == before.value(), "a member other than env changed");
    } else if (before.value().is_object()) {
      auto old = before.value().begin();
      for (auto now = env.begin(); now != env.end(); ++now) {
        if (old == before.value().end()) {
          fuzz::expect(now.key() == "VREL" || now.key() == "LIVE", "an env member added that is not VREL or LIVE");
          continue;
        }
        fuzz::expect(now.key() == old.key(), "an env member moved or lost");
        fuzz::expect(now.key() == "VREL" || now.key() == "LIVE" || now.value() == old.value(),
                     "an env member other than VREL and LIVE changed");
        ++old;
      }
    } else {
      fuzz::expect(env.size() == 2, "a new env with other members than VREL and LIVE");
    }
    ++before;
  }

  // Written and read again, the update stands and asks for nothing more (the
  // writer replaces bytes that are not UTF-8, so only for values that are).
  if (!fuzz::valid_utf8(vrel) || !fuzz::valid_utf8(live)) {
    return;
  }
  const auto text = common::json::compact(*update);
  const auto again = common::json::parse(text);
  fuzz::expect(again.has_value(), "the updated settings do not write as JSON");
  fuzz::expect(again && !pss::compute_settings_update(again->value, vrel, live),
               "the written update asks for another update");
}

}  // namespace settings_update_fuzz
