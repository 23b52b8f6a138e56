/*
 * Self-checks of the command-line parse, registered under the group kGroup. Each one feeds
 * parse_cli a full argument list, program name first, and inspects the typed Cli it returns. The
 * helper parsed reports any refusal through SC_FAIL, and live_command pulls the `live` subcommand
 * out of a result. The checks cover new-alarm with a message file or with a positional body, live
 * fork with and without --period, live pick-spec with and without --resolve, and the refusal of
 * `live timed-pulse`.
 */
#include <fmt/ranges.h>

#include "cli.hpp"
#include "common/text.hpp"
#include "selfcheck/check.hpp"

namespace cli_checks {

namespace {

constexpr const char* kGroup = "cli::tests";

// Reports the parser's message through SC_FAIL when parse_cli yields a UsageError. Help and
// version requests arrive as UsageErrors too, so they are reported here as well.
cli::Cli parsed(const std::vector<std::string>& arguments) {
  auto result = cli::parse_cli(arguments);
  if (!result) {
    SC_FAIL("parse failed: {}", result.error().message);
  }
  return *result;
}

// The `live` subcommand of a parsed line, if it has one.
const cli::LiveCommands* live_command(const cli::Cli& cli) {
  // Null when no command was parsed or the command is not Live. Otherwise the pointer refers into
  // the caller's Cli and must not outlive it.
  const auto* live = cli.command ? std::get_if<cli::Live>(&*cli.command) : nullptr;
  return live != nullptr ? &live->command : nullptr;
}

SELFCHECK(kGroup, parses_new_alarm_with_message_file) {
  // --message-file takes the path as an option value. No positional words follow the time spec, so
  // the List-form message stays empty.
  const auto cli = parsed({"vrel", "new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"});
  const auto* alarm = cli.command ? std::get_if<cli::NewAlarm>(&*cli.command) : nullptr;
  SC_ASSERT_MSG(alarm != nullptr, "expected NewAlarm with file, got {}",
                selfcheck::show(cli.command));
  std::optional<std::string> message_file;
  if (alarm->message_file) {
    // Converted to text so it can be compared against a plain optional string.
    message_file = common::text::path_text(*alarm->message_file);
  }
  SC_ASSERT_EQ(message_file, std::optional<std::string>("/tmp/x.txt"));
  const auto& message = alarm->message;
  SC_ASSERT_MSG(message.empty(), "assertion failed: message.is_empty()");
}

SELFCHECK(kGroup, parses_new_alarm_with_positional_body) {
  // Both words after the time spec land in the List-form message, in order, and with no
  // --message-file the message_file field stays unset.
  const auto cli = parsed({"vrel", "new-alarm", "test-id", "+1h", "reminder", "body"});
  const auto* alarm = cli.command ? std::get_if<cli::NewAlarm>(&*cli.command) : nullptr;
  SC_ASSERT_MSG(alarm != nullptr, "expected NewAlarm, got {}", selfcheck::show(cli.command));
  SC_ASSERT_EQ(alarm->self_id, "test-id");
  SC_ASSERT_EQ(alarm->time_spec, "+1h");
  const auto& message_file = alarm->message_file;
  SC_ASSERT_MSG(!message_file.has_value(), "assertion failed: message_file.is_none()");
  SC_ASSERT_EQ(alarm->message, (std::vector<std::string>{"reminder", "body"}));
}

SELFCHECK(kGroup, fork_parses) {
  // Only checks that both forms parse. Without --period the optional period is absent; with it,
  // "120" must convert to a u64.
  parsed({"vrel", "live", "fork", "zorvel", "zorvel-2"});
  parsed({"vrel", "live", "fork", "zorvel", "zorvel-2", "--period", "120"});
}

SELFCHECK(kGroup, pick_spec_no_resolve_parses) {
  const auto cli = parsed({"vrel", "live", "pick-spec"});
  const auto* live = live_command(cli);
  const auto* pick = live != nullptr ? std::get_if<cli::live_commands::PickSpec>(live) : nullptr;
  SC_ASSERT_MSG(pick != nullptr, "expected Live::PickSpec, got {}", selfcheck::show(cli.command));
  SC_ASSERT_MSG(!pick->resolve.has_value(), "expected resolve=None, got {}",
                selfcheck::show(pick->resolve));
}

SELFCHECK(kGroup, pick_spec_with_resolve_parses) {
  const auto cli = parsed({"vrel", "live", "pick-spec", "--resolve", "zorvel"});
  const auto* live = live_command(cli);
  const auto* pick = live != nullptr ? std::get_if<cli::live_commands::PickSpec>(live) : nullptr;
  SC_ASSERT_MSG(pick != nullptr, "expected Live::PickSpec with resolve, got {}",
                selfcheck::show(cli.command));
  SC_ASSERT_EQ(pick->resolve, std::optional<std::string>("zorvel"));
}

SELFCHECK(kGroup, legacy_pulse_subcommand_rejected) {
  // Calls parse_cli directly rather than parsed, because a refusal is the expected outcome here.
  // On an unexpected success, the Cli's debug text goes into the failure message.
  const auto result = cli::parse_cli({"vrel", "live", "timed-pulse", "test-id", "+1h", "body"});
  SC_ASSERT_MSG(!result.has_value(),
                "the command-line parser should reject `live timed-pulse`, got Ok({})",
                result ? cli::debug_text(*result) : std::string());
}

}  // namespace

}  // namespace cli_checks
