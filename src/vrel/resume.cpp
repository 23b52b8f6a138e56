/*
 * Prints one tagged block for each perch of a resumed session that is still active and owned by
 * the same ancestor process, choosing the live wording or the listener wording.
 * inject_active_perch_context walks the perch enumeration and filters it. For each live perch it
 * bumps the agent history with Reattach, then calls print_active_perch_block, the psyche-context
 * printer and the orphan warning, in that fixed order. All output goes through
 * platform::console::out, and the functions return nothing.
 */
#include "vrel/resume.hpp"

#include <fmt/format.h>

#include <string>

#include "common/agent_ids.hpp"
#include "common/text.hpp"
#include "common/types.hpp"
#include "common/vrelery.hpp"
#include "live/context.hpp"
#include "platform/console.hpp"

namespace vrel::resume {

namespace {

using common::types::PerchState;

// Wraps the stored context in a psyche-context element carrying the id. The text is repaired to
// valid UTF-8 and then trimmed at its end, so the closing tag sits right after the last visible
// character.
void print_psyche_context(std::string_view id, std::string_view context) {
  std::string valid = common::text::to_valid_utf8(context);
  platform::console::out(fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", id,
                                     common::text::trim_end(valid)));
}

// The id fills every {0}: the element attribute and both suggested commands, so one argument
// supplies all three places.
void print_orphan_warning(std::string_view id) {
  platform::console::out(fmt::format(
      "<vrel_orphan_warning id=\"{0}\">\n"
      "Your live perch exists but has no active poll listener. Messages will be queued but not "
      "delivered until you re-poll.\n"
      "\n"
      "To resume listening (primary): run this via the Monitor tool with persistent: true and "
      "description [INCOMING VREL]:\n"
      "$VREL poll {0} listen --live\n"
      "Fallback (Bash): append --once and run with run_in_background: true; re-register after each "
      "message.\n"
      "\n"
      "Or revive the full live session (restarts Psyche too):\n"
      "$LIVE revive {0}\n"
      "</vrel_orphan_warning>\n",
      id));
}

}  // namespace

// The live form names the psyche as the id followed by -psyche and lists the commune, alarm and
// context-save commands. The listener form lists only messaging, agent listing and stop. Both tell
// the reader not to start the session again.
void print_active_perch_block(std::string_view id, bool live) {
  if (live) {
    platform::console::out(fmt::format(
        "<vrel-active-perch id=\"{0}\" live=\"true\">\n"
        "You have an active live agent session running as \"{0}\".\n"
        "\n"
        "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
        "\n"
        "Key commands:\n"
        "- Send context updates: $LIVE commune {0} <message>\n"
        "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vrel_messages> XML "
        "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $VREL reply.\n"
        "- Send messages: $VREL deliver <target> {0} or $VREL send <target> {0}\n"
        "- Schedule reminders: $VREL new-alarm {0} <time> -- <message>\n"
        "- Save context: $LIVE context-save {0} <summary>\n"
        "- Stop session: /zyk:live-stop {0}\n"
        "\n"
        "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
        "Wait for user input or a background task to complete.\n"
        "\n"
        "DO NOT run /zyk:live or /zyk:listen -- your session is already active.\n"
        "</vrel-active-perch>\n",
        id));
    // Returning here keeps the listener block from also being printed after the live one.
    return;
  }
  platform::console::out(fmt::format(
      "<vrel-active-perch id=\"{0}\" live=\"false\">\n"
      "You have an active vrel listener running as \"{0}\".\n"
      "\n"
      "Key commands:\n"
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <vrel_messages> XML "
      "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $VREL reply.\n"
      "- Send messages: $VREL deliver <target> {0} or $VREL send <target> {0}\n"
      "- List active agents: $VREL list\n"
      "- Stop listening: /zyk:listen-stop {0}\n"
      "\n"
      "DO NOT run /zyk:listen -- your listener is already active.\n"
      "</vrel-active-perch>\n",
      id));
}

void inject_active_perch_context() {
  // Looked up once before the loop. When it yields nothing, the ownership filter below lets every
  // perch through.
  const auto claude = common::vrelery::claude_ancestor_pid();
  // Perch directories with a readable record whose name is UTF-8 text: a
  // name that is not would be printed, bumped and looked up again under a
  // mended spelling that names no perch.
  for (const auto& [id, info] : common::vrelery::enumerate_perches()) {
    // These three states are skipped whatever their process state. Any other state, Listener
    // included, goes on to the checks below.
    if (info.state == PerchState::Psyche || info.state == PerchState::Spine ||
        info.state == PerchState::Touch) {
      continue;
    }
    if (common::vrelery::is_worker_perch(id)) {
      continue;
    }
    // Only a pid held as a 32-bit number is tested. When info.pid holds another alternative, the
    // perch is kept.
    if (const auto* pid = std::get_if<std::uint32_t>(&info.pid); pid && !common::vrelery::is_pid_alive(*pid)) {
      continue;
    }
    // Skipped only when both pids are known and differ. A record without a parent pid, or a run
    // without a known ancestor, is kept.
    if (claude && info.parent_pid && *info.parent_pid != *claude) {
      continue;
    }
    // The live state selects the live wording, the psyche context and the orphan check. Every
    // other remaining state gets only the listener block.
    const bool live = info.state == PerchState::Live;
    if (live) {
      // Bumped before printing. The bumps_live_perch check shows that this creates the
      // project-local history file yet leaves last_used empty.
      common::agent_ids::bump(id, common::agent_ids::AgentEvent::Reattach);
    }
    print_active_perch_block(id, live);
    if (!live) {
      continue;
    }
    // Printed only when load_psyche_context_stripped yields a value; a missing context adds
    // nothing.
    if (auto context = live::context::load_psyche_context_stripped(id)) {
      print_psyche_context(id, *context);
    }
    // Unlike the record's pid test above, this asks by id whether the perch's own process lives.
    // When it does not, the block and context are still printed, followed by the warning.
    if (!common::vrelery::is_perch_pid_alive(id)) {
      print_orphan_warning(id);
    }
  }
}

}  // namespace vrel::resume
