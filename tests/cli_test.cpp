// The command tree: argument lists and their outcomes, the help texts, and
// the extraction's own errors.
#include "cli.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace cli_test {

namespace {

using cli::ErrorKind;

// The debug text of the parsed `Cli`, or "error: <kind>".
std::string outcome(const std::vector<std::string>& words) {
  // Prepends "vrel" as the program name, so the tables list only the words after it; callers of
  // error_of pass that name themselves.
  std::vector<std::string> arguments{"vrel"};
  arguments.insert(arguments.end(), words.begin(), words.end());
  // parse_cli takes the whole argument vector, program name first, and returns either a parsed Cli
  // or a UsageError.
  auto result = cli::parse_cli(arguments);
  if (!result) {
    // A failure is reduced to its kind's name and its message is dropped, so the tables compare
    // only which refusal happened. A lone "poll" becomes "error: MissingRequiredArgument". Help
    // and version requests arrive here too, as DisplayHelp and DisplayVersion.
    return "error: " + std::string(cli::kind_name(result.error().kind));
  }
  // On success the whole Cli is rendered as debug text, so one string comparison checks every
  // field, including defaults such as timeout 500 and mode "listen".
  return cli::debug_text(*result);
}

// Returns the usage error for an argument list that must fail. Unlike outcome, the caller includes
// the program name.
cli::UsageError error_of(const std::vector<std::string>& arguments) {
  auto result = cli::parse_cli(arguments);
  // EXPECT rather than ASSERT records an unexpected success and lets the test go on.
  EXPECT_FALSE(result.has_value());
  // On an unexpected success a value-initialized UsageError comes back instead of calling error()
  // on a result that holds a value, so callers can still read kind and message.
  return result ? cli::UsageError{} : result.error();
}

// One table row: the words after the program name, and the expected text. That text is either a
// debug text built by the helpers below or "error: <kind>".
struct Case {
  std::vector<std::string> words;
  std::string expected;
};

// The fields are passed without the surrounding braces. In the fmt pattern those braces are
// doubled, as {{ and }}, so that they print literally.
std::string poll_text(std::string_view fields) {
  return fmt::format("Cli {{ command: Some(Poll {{ {} }}) }}", fields);
}
// A parsed command is optional in Cli, so a successful row always shows it wrapped in Some(...).
std::string some(std::string_view command) {
  return fmt::format("Cli {{ command: Some({}) }}", command);
}
std::string live(std::string_view command) {
  // Nests a live subcommand two levels deep. live("List") gives "Cli { command: Some(Live {
  // command: List }) }".
  return some(fmt::format("Live {{ command: {} }}", command));
}

// Each row parses one list and compares the whole outcome. The aliases deliver and ask yield the
// Send and Ring variants. "stop whoami" takes "whoami" as an id, because after a command name a
// bare word is an ordinary value. Unnamed options keep their defaults in the output.
TEST(ParseCli, ArgumentListsAndOutcomes) {
  // Number edges: 18446744073709551615 (2^64−1) is accepted for pulse_interval, and one more is
  // refused for timeout. 4294967295 (2^32−1) fits gen, while 4294967296 does not. "010" reads as
  // decimal 10. "0x10", "5s" and "" are InvalidValue. "-1" after --timeout is WrongNumberOfValues
  // rather than InvalidValue, since a word starting with "-" is not taken as the option's value.
  // The '=' form in "--session-id=-x" avoids that. Repeating a single-value option or a switch is
  // also WrongNumberOfValues.
  const std::vector<Case> cases = {
      // Top-level commands, defaults and switches.
      {{"poll", "alpha"},
       poll_text("id: \"alpha\", mode: \"listen\", setup: false, live: false, psyche: false, "
                 "timeout: 500, "
                 "session_id: None, pulse_interval: None, once: false")},
      {{"poll", "alpha", "psyche", "--live", "--timeout", "0"},
       poll_text(
           "id: \"alpha\", mode: \"psyche\", setup: false, live: true, psyche: false, timeout: 0, "
           "session_id: None, pulse_interval: None, once: false")},
      {{"poll", "--once", "alpha", "--session-id", "uuid-1", "--pulse-interval",
        "18446744073709551615"},
       poll_text(
           "id: \"alpha\", mode: \"listen\", setup: false, live: false, psyche: false, timeout: "
           "500, session_id: Some(\"uuid-1\"), pulse_interval: Some(18446744073709551615), once: "
           "true")},
      {{"poll", "alpha", "--session-id=-x"},
       poll_text("id: \"alpha\", mode: \"listen\", setup: false, live: false, psyche: false, "
                 "timeout: 500, "
                 "session_id: Some(\"-x\"), pulse_interval: None, once: false")},
      {{"setup", " alpha "}, some("Setup { id: \" alpha \", mode: \"listen\" }")},
      {{"whoami"}, some("Whoami")},
      {{"deliver", "beta"},
       some("Send { target: \"beta\", from: None, reply_to: None, deferred: false }")},
      {{"send", "beta", "alpha", "--reply-to", "gamma", "--deferred"},
       some("Send { target: \"beta\", from: Some(\"alpha\"), reply_to: Some(\"gamma\"), deferred: "
            "true }")},
      {{"ask", "beta", "alpha"}, some("Ring { target: \"beta\", from: Some(\"alpha\") }")},
      {{"stop", "--all"}, some("Stop { id: None, all: true }")},
      {{"stop", "alpha"}, some("Stop { id: Some(\"alpha\"), all: false }")},
      {{"stop", "whoami"}, some("Stop { id: Some(\"whoami\"), all: false }")},
      {{"signoff", "alpha"}, some("Signoff { id: \"alpha\", has_psyche: None }")},
      {{"signoff", "alpha", "yes"}, some("Signoff { id: \"alpha\", has_psyche: Some(\"yes\") }")},
      {{"hook-idle"}, some("HookIdle")},
      {{"_psyche-wrapper", "alpha", "1200", "4294967295", "alpha-psyche-0"},
       some("PsycheWrapper { self_id: \"alpha\", period: 1200, gen: 4294967295, session_name: "
            "\"alpha-psyche-0\" }")},
      {{"_echo-commune", "uuid", "alpha", "alpha-psyche"},
       some("EchoCommune { session_uuid: \"uuid\", self_id: \"alpha\", psyche_id: \"alpha-psyche\" "
            "}")},
      {{"doctor", "--fix"}, some("Doctor { fix: true }")},

      // The trailing list of new-alarm.
      {{"new-alarm", "alpha", "+1h"},
       some(
           "NewAlarm { self_id: \"alpha\", time_spec: \"+1h\", message_file: None, message: [] }")},
      {{"new-alarm", "alpha", "+1h", "hello", "--message-file", "/tmp/x.txt"},
       some("NewAlarm { self_id: \"alpha\", time_spec: \"+1h\", message_file: None, "
            "message: [\"hello\", \"--message-file\", \"/tmp/x.txt\"] }")},
      {{"new-alarm", "alpha", "+1h", "--message-file", "/tmp/x.txt", "hello", "world"},
       some(
           "NewAlarm { self_id: \"alpha\", time_spec: \"+1h\", message_file: Some(\"/tmp/x.txt\"), "
           "message: [\"hello\", \"world\"] }")},
      {{"new-alarm", "--message-file=/tmp/x.txt", "alpha", "+1h", "body", "-h"},
       some(
           "NewAlarm { self_id: \"alpha\", time_spec: \"+1h\", message_file: Some(\"/tmp/x.txt\"), "
           "message: [\"body\", \"-h\"] }")},
      {{"new-alarm", "alpha", "+1h", "--", "-5", "--", "x"},
       some("NewAlarm { self_id: \"alpha\", time_spec: \"+1h\", message_file: None, "
            "message: [\"-5\", \"--\", \"x\"] }")},
      {{"new-alarm", "alpha", "--", "+1h", "body"},
       some("NewAlarm { self_id: \"alpha\", time_spec: \"+1h\", message_file: None, message: "
            "[\"body\"] }")},

      // live subcommands.
      {{"live", "list"}, live("List")},
      {{"live", "list-psyches"}, live("ListPsyches")},
      {{"live", "stop"}, live("Stop { id: None, all: false }")},
      {{"live", "stop", "--all"}, live("Stop { id: None, all: true }")},
      {{"live", "start", "alpha"}, live("Start { id: \"alpha\", period: None }")},
      {{"live", "start", "alpha", "--period", "600"},
       live("Start { id: \"alpha\", period: Some(600) }")},
      {{"live", "pulse-wait", "30"}, live("PulseWait { seconds: 30 }")},
      {{"live", "signoff", "alpha"},
       live("Signoff { id: \"alpha\", has_psyche: None, message: None }")},
      {{"live", "signoff", "alpha", "yes", "-m", "body"},
       live("Signoff { id: \"alpha\", has_psyche: Some(\"yes\"), message: Some(\"body\") }")},
      {{"live", "signoff", "alpha", "yes", "--message", "body"},
       live("Signoff { id: \"alpha\", has_psyche: Some(\"yes\"), message: Some(\"body\") }")},
      {{"live", "context-save", "alpha"}, live("ContextSave { self_id: \"alpha\", summary: [] }")},
      {{"live", "context-save", "alpha", "did", "the", "work", "--all"},
       live(
           "ContextSave { self_id: \"alpha\", summary: [\"did\", \"the\", \"work\", \"--all\"] }")},
      {{"live", "amend-signoff", "alpha", "late", "note"},
       live("AmendSignoff { self_id: \"alpha\", message: [\"late\", \"note\"] }")},
      {{"live", "commune"}, live("Commune { self_id: None }")},
      {{"live", "fork", "zorvel", "zorvel-2", "--period", "120"},
       live("Fork { src: \"zorvel\", new_id: \"zorvel-2\", period: Some(120) }")},
      {{"live", "pick-spec", "--resolve", "zorvel"},
       live("PickSpec { resolve: Some(\"zorvel\") }")},

      // Help and version.
      {{}, "error: DisplayHelp"},
      {{"--version"}, "error: DisplayVersion"},
      {{"-V"}, "error: DisplayVersion"},
      {{"live"}, "error: DisplayHelp"},
      {{"new-alarm", "alpha", "-h"}, "error: DisplayHelp"},
      {{"_touch-wrapper", "--help"}, "error: DisplayHelp"},
      {{"help", "live", "fork"}, "error: DisplayHelp"},

      // Refusals.
      {{"poll"}, "error: MissingRequiredArgument"},
      {{"new-alarm", "alpha"}, "error: MissingRequiredArgument"},
      {{"live", "start"}, "error: MissingRequiredArgument"},
      {{"live", "pulse-wait"}, "error: MissingRequiredArgument"},
      {{"list", "extra"}, "error: UnknownArgument"},
      {{"list", "whoami"}, "error: UnknownArgument"},
      {{"whoami", "--all"}, "error: UnknownArgument"},
      {{"setup", "alpha", "-V"}, "error: UnknownArgument"},
      {{"timed-pulse", "alpha", "+1h"}, "error: InvalidSubcommand"},
      {{"live", "timed-pulse", "test-id", "+1h", "body"}, "error: InvalidSubcommand"},
      {{"help", "nosuch"}, "error: InvalidSubcommand"},
      {{"poll", "alpha", "--timeout", "-1"}, "error: WrongNumberOfValues"},
      {{"poll", "alpha", "--timeout", "5s"}, "error: InvalidValue"},
      {{"poll", "alpha", "--timeout", "010"},
       poll_text("id: \"alpha\", mode: \"listen\", setup: false, live: false, "
                 "psyche: false, timeout: 10, session_id: None, "
                 "pulse_interval: None, once: false")},
      {{"poll", "alpha", "--timeout", "0x10"}, "error: InvalidValue"},
      {{"poll", "alpha", "--timeout", "18446744073709551616"}, "error: InvalidValue"},
      {{"poll", "alpha", "--timeout", ""}, "error: InvalidValue"},
      {{"poll", "alpha", "--timeout"}, "error: WrongNumberOfValues"},
      {{"poll", "alpha", "--timeout", "1", "--timeout", "2"}, "error: WrongNumberOfValues"},
      {{"poll", "alpha", "--session-id", "-x"}, "error: WrongNumberOfValues"},
      {{"live", "signoff", "alpha", "-m", "body", "--message", "again"},
       "error: WrongNumberOfValues"},
      {{"_psyche-wrapper", "alpha", "1200", "4294967296", "alpha-psyche-0"}, "error: InvalidValue"},
      {{"live", "pulse-wait", "soon"}, "error: InvalidValue"},
      {{"list", "--online", "--online"}, "error: WrongNumberOfValues"},
      {{"stop", "--all=yes"}, "error: InvalidValue"},
      // Texts are Unicode; a path may hold any bytes.
      {{"setup", "\xff"}, "error: InvalidValue"},
      {{"poll", "alpha", "--session-id", "a\xc3"}, "error: InvalidValue"},
      {{"live", "context-save", "alpha", "ok", "\xfe"}, "error: InvalidValue"},
      {{"new-alarm", "alpha", "+1h", "--message-file", "/tmp/\xff"},
       some("NewAlarm { self_id: \"alpha\", time_spec: \"+1h\", message_file: "
            "Some(\"/tmp/\xef\xbf\xbd\"), "
            "message: [] }")},
  };
  // In new-alarm, once the first message word is read, every later word joins the list, including
  // "--message-file", "-h" and "--". A "--" is dropped only before that first word, so "--", "-5",
  // "--", "x" keeps the second "--". Text fields refuse bytes that are not UTF-8. The message_file
  // path accepts them and shows them replaced.
  for (const auto& c : cases) {
    // The failure label repeats the row's words joined by spaces, so a failing row names itself.
    EXPECT_EQ(outcome(c.words), c.expected)
        << "vrel " << fmt::format("{}", fmt::join(c.words, " "));
  }
}

// Lines whose outcome once depended on how a word was read: "--" where a
// command name belongs, a word like "-5" before a list, an empty value after
// '=', and a help switch beside a bad number.
TEST(ParseCli, EveryWordIsReadOneWay) {
  // In a command-name position, "--" is refused as InvalidSubcommand rather than skipped, also
  // after help or live. Before a list's first word, a word starting with "-" is an unknown option,
  // not a message word. "--opt=" yields Some("") for text options but InvalidValue for the numeric
  // timeout. A help switch wins over a bad number before or after it, even where it stands as the
  // would-be value of --session-id.
  const std::vector<Case> cases = {
      // The first word names a command; "--" names none.
      {{"--"}, "error: InvalidSubcommand"},
      {{"--", "whoami"}, "error: InvalidSubcommand"},
      {{"--", "poll", "alpha"}, "error: InvalidSubcommand"},
      {{"--", "live", "list"}, "error: InvalidSubcommand"},
      {{"--", "help"}, "error: InvalidSubcommand"},
      {{"live", "--", "list"}, "error: InvalidSubcommand"},
      {{"help", "--", "live"}, "error: InvalidSubcommand"},

      // Before a list's first word, a word that begins with "-" is an option.
      {{"new-alarm", "alpha", "+1h", "-5", "--message-file", "x"}, "error: UnknownArgument"},
      {{"new-alarm", "-5", "+1h", "body", "--message-file", "x"}, "error: UnknownArgument"},
      {{"live", "amend-signoff", "alpha", "-5"}, "error: UnknownArgument"},

      // An option takes one value as typed, the empty text included.
      {{"poll", "a", "--session-id="},
       poll_text("id: \"a\", mode: \"listen\", setup: false, live: false, psyche: false, "
                 "timeout: 500, session_id: Some(\"\"), pulse_interval: None, once: false")},
      {{"send", "b", "--reply-to="},
       some("Send { target: \"b\", from: None, reply_to: Some(\"\"), deferred: false }")},
      {{"new-alarm", "a", "+1h", "--message-file="},
       some("NewAlarm { self_id: \"a\", time_spec: \"+1h\", message_file: Some(\"\"), message: [] "
            "}")},
      {{"live", "signoff", "a", "--message="},
       live("Signoff { id: \"a\", has_psyche: None, message: Some(\"\") }")},
      {{"live", "pick-spec", "--resolve="}, live("PickSpec { resolve: Some(\"\") }")},
      {{"poll", "a", "--timeout="}, "error: InvalidValue"},

      // Help on a command wins over whatever else the line holds.
      {{"poll", "alpha", "--help", "--timeout", "x"}, "error: DisplayHelp"},
      {{"poll", "alpha", "--timeout", "x", "--help"}, "error: DisplayHelp"},
      {{"live", "start", "a", "-h", "--period", "x"}, "error: DisplayHelp"},
      {{"_psyche-wrapper", "a", "1", "4294967296", "s", "-h"}, "error: DisplayHelp"},
      {{"poll", "a", "--session-id", "-h"}, "error: DisplayHelp"},
  };
  // The same loop as the first table, with the same label on failure.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.words), c.expected)
        << "vrel " << fmt::format("{}", fmt::join(c.words, " "));
  }
}

// A usage error names what is wrong, in the words' order, and shows a word in
// the quoted form where it holds bytes that are not UTF-8 or control
// characters: the message is always valid UTF-8 and free of them.
TEST(ParseCli, UsageErrorsShowTheWordsSafely) {
  const std::vector<Case> cases = {
      {{"ring", "beta", "alpha", "--reply-to", "x"}, "unknown option '--reply-to'"},
      {{"new-alarm", "alpha", "--bogus", "+1h", "body"}, "unknown option '--bogus'"},
      {{"new-alarm", "alpha", "+1h", "-5", "degrees"}, "unknown option '-5'"},
      {{"setup", "-x"}, "unknown option '-x'"},
      {{"poll", "-V"}, "unknown option '-V'"},
      {{"list", "extra", "more"}, "unexpected argument 'extra' found"},
      {{"setup", "\xff"}, "invalid value \"\xef\xbf\xbd\" for '<ID>': invalid UTF-8"},
      {{"bad\x1b[31m"}, "unrecognized subcommand \"bad\\u{1b}[31m\""},
      {{"live", "\xc3("}, "unrecognized subcommand \"\xef\xbf\xbd(\""},
      {{"poll", "a", "--timeout", "9\x1b"},
       "invalid value \"9\\u{1b}\" for '--timeout <TIMEOUT>': expected a decimal number from 0 "
       "to 18446744073709551615"},
      {{"setup", "a", "b", "\x1b]0;x\x07"}, "unexpected argument \"\\u{1b}]0;x\\u{7}\" found"},
      {{"whoami", "--\x9b"}, "unknown option \"--\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    // error_of expects the full list, so the program name is added here rather than by outcome.
    std::vector<std::string> arguments{"vrel"};
    arguments.insert(arguments.end(), c.words.begin(), c.words.end());
    const auto error = error_of(arguments);
    // Only the first line is compared, since the message continues after a newline with a hint.
    // Without a newline, find returns npos and substr keeps the whole message.
    const std::string line = error.message.substr(0, error.message.find('\n'));
    // The label is quoted because the words may hold raw control or invalid bytes that would
    // garble the test output.
    EXPECT_EQ(line, c.expected) << common::text::quoted(fmt::format("{}", fmt::join(c.words, " ")));
    // Both this and the next check cover the whole message, not just the first line compared
    // above.
    EXPECT_TRUE(common::text::is_valid_utf8(error.message)) << common::text::quoted(line);
    // The lambda takes unsigned char, so bytes of 0x80 and above stay large. As plain char they
    // could be negative and count as below 0x20. Newline is the only control character allowed.
    EXPECT_TRUE(std::none_of(error.message.begin(), error.message.end(), [](unsigned char ch) {
      return ch < 0x20 && ch != '\n';
    })) << common::text::quoted(line);
  }
}

// Fields of one type are filled in declaration order.
TEST(ParseCli, FieldsOfOneTypeKeepTheirOrder) {
  // The switches are given in reverse declaration order and are still set by name. The two
  // positionals fill id, then mode, by position. The unnamed live and once stay false.
  auto poll = cli::parse_cli({"vrel", "poll", "id-1", "mode-1", "--psyche", "--setup"});
  ASSERT_TRUE(poll.has_value());
  // command is an optional holding a variant. std::get throws if another variant is held, and the
  // ASSERT above has already ensured the parse succeeded.
  const auto& p = std::get<cli::Poll>(*poll->command);
  EXPECT_EQ(p.id, "id-1");
  EXPECT_EQ(p.mode, "mode-1");
  EXPECT_TRUE(p.setup);
  EXPECT_FALSE(p.live);
  EXPECT_TRUE(p.psyche);
  EXPECT_FALSE(p.once);

  // from is optional but positional, so the second word fills it. The named --reply-to fills the
  // third field.
  auto send = cli::parse_cli({"vrel", "send", "to", "from", "--reply-to", "reply"});
  ASSERT_TRUE(send.has_value());
  const auto& s = std::get<cli::Send>(*send->command);
  EXPECT_EQ(s.target, "to");
  EXPECT_EQ(s.from, "from");
  EXPECT_EQ(s.reply_to, "reply");

  // Three required string positionals must land in declaration order: session_uuid, self_id,
  // psyche_id.
  auto echo = cli::parse_cli({"vrel", "_echo-commune", "uuid", "self", "psyche"});
  ASSERT_TRUE(echo.has_value());
  const auto& e = std::get<cli::EchoCommune>(*echo->command);
  EXPECT_EQ(e.session_uuid, "uuid");
  EXPECT_EQ(e.self_id, "self");
  EXPECT_EQ(e.psyche_id, "psyche");

  // has_psyche is filled by the positional "yes", and message by the short switch -m.
  auto signoff = cli::parse_cli({"vrel", "live", "signoff", "alpha", "yes", "-m", "bye"});
  ASSERT_TRUE(signoff.has_value());
  // The live variant holds its own variant of live_commands, so reaching Signoff takes two
  // std::get calls.
  const auto& l =
      std::get<cli::live_commands::Signoff>(std::get<cli::Live>(*signoff->command).command);
  EXPECT_EQ(l.has_psyche, "yes");
  EXPECT_EQ(l.message, "bye");
}

// The command names a help text lists, in order.
std::vector<std::string> listed_commands(const std::string& help) {
  // Collects each name from the block after the "Subcommands:" header. Each line there starts with
  // two spaces, and the name runs to the next space: "  live   Live agent…" gives "live". If no
  // space follows, find returns npos, the length wraps, and substr keeps the rest of the line.
  std::vector<std::string> names;
  std::istringstream lines(help);
  std::string line;
  bool in_list = false;
  while (std::getline(lines, line)) {
    if (line == "Subcommands:") {
      in_list = true;
    } else if (in_list && line.starts_with("  ")) {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    } else if (in_list) {
      // Stopping at the first line that is not indented keeps later sections, such as the options,
      // out of the list.
      break;
    }
  }
  return names;
}

// The bare program name produces the root help. Aliases and hidden commands must appear neither in
// the list nor anywhere in the text followed by a space.
TEST(ParseCli, RootHelpListsTheListedCommandsOnly) {
  const auto help = error_of({"vrel"});
  ASSERT_EQ(help.kind, ErrorKind::DisplayHelp);
  EXPECT_TRUE(help.message.starts_with("Duzodov vrel messaging for Claude Code\nUsage: vrel"))
      << help.message;
  const std::vector<std::string> expected = {
      "setup",     "poll",      "send",           "ring",
      "list",      "whoami",    "stop",           "cleanup-session",
      "qfl-setup", "reboot",    "session-resume", "plugin-session-start",
      "live",      "new-alarm", "list-working",   "doctor",
      "help"};
  // The listed order is checked exactly, not just the set of names. It ends with help.
  EXPECT_EQ(listed_commands(help.message), expected);
  for (std::string_view hidden :
       {"deliver", "ask", "signoff", "_psyche-wrapper", "hook-idle", "hook-check"}) {
    EXPECT_EQ(help.message.find(std::string(hidden) + " "), std::string::npos) << hidden;
  }
  // The version switch is listed only at the root; the live help must not show it.
  EXPECT_NE(help.message.find("-V,--version"), std::string::npos);
  EXPECT_NE(help.message.find("Print version"), std::string::npos);
  // help, -h and --help at the root must all produce the identical text.
  for (const auto& same :
       {error_of({"vrel", "help"}), error_of({"vrel", "-h"}), error_of({"vrel", "--help"})}) {
    EXPECT_EQ(same.kind, ErrorKind::DisplayHelp);
    EXPECT_EQ(same.message, help.message);
  }
}

// live alone reports DisplayHelp with live's own help, rather than a missing-subcommand error.
TEST(ParseCli, LiveHelpListsItsSubcommands) {
  const auto help = error_of({"vrel", "live"});
  ASSERT_EQ(help.kind, ErrorKind::DisplayHelp);
  EXPECT_TRUE(help.message.starts_with("Live agent subcommands\nUsage: vrel live")) << help.message;
  const std::vector<std::string> expected = {
      "start",         "stop",         "list",         "commune",
      "pulse-wait",    "list-psyches", "context-save", "psyche-download",
      "clear-psyche",  "revive",       "boot-spine",   "signoff",
      "amend-signoff", "fork",         "pick-spec",    "help"};
  // The live list also ends with help and is compared in order.
  EXPECT_EQ(listed_commands(help.message), expected);
  EXPECT_EQ(help.message.find("--version"), std::string::npos);
  // Three routes, including "help live" from the root, must give the same text.
  for (const auto& same : {error_of({"vrel", "live", "help"}), error_of({"vrel", "live", "--help"}),
                           error_of({"vrel", "help", "live"})}) {
    EXPECT_EQ(same.kind, ErrorKind::DisplayHelp);
    EXPECT_EQ(same.message, help.message);
  }
}

TEST(ParseCli, CommandHelpShowsItsArguments) {
  // The usage line shows the positionals as uppercase placeholders in declaration order, with
  // [OPTIONS] before them.
  const auto fork = error_of({"vrel", "live", "fork", "-h"});
  ASSERT_EQ(fork.kind, ErrorKind::DisplayHelp);
  EXPECT_NE(fork.message.find("Usage: vrel live fork [OPTIONS] <SRC> <NEW_ID>"), std::string::npos)
      << fork.message;
  // The description's non-ASCII dash must come through into the message unchanged.
  EXPECT_NE(fork.message.find(
                "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
            std::string::npos);
  EXPECT_NE(fork.message.find("--period <PERIOD>"), std::string::npos);
  // The help command reaches the same text from the root and from within live.
  EXPECT_EQ(error_of({"vrel", "help", "live", "fork"}).message, fork.message);
  EXPECT_EQ(error_of({"vrel", "live", "help", "fork"}).message, fork.message);

  const auto alarm = error_of({"vrel", "help", "new-alarm"});
  // A trailing list appears as [MESSAGE]..., after the required positionals.
  EXPECT_NE(
      alarm.message.find("Usage: vrel new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]..."),
      std::string::npos)
      << alarm.message;
  EXPECT_NE(alarm.message.find("--message-file <MESSAGE_FILE>"), std::string::npos);

  // A default is shown once, also where the help text names it.
  const auto poll = error_of({"vrel", "poll", "--help"}).message;
  // The description already names the default, so no separate "[default: 500]" suffix may be
  // added.
  EXPECT_NE(poll.find("TCP accept timeout in milliseconds (default: 500)\n"), std::string::npos)
      << poll;
  EXPECT_EQ(poll.find("[default: 500]"), std::string::npos) << poll;
  // `help` names the command; a help switch after the names ends them.
  EXPECT_EQ(error_of({"vrel", "help", "live", "-h"}).message, error_of({"vrel", "live"}).message);
  EXPECT_EQ(error_of({"vrel", "help", "new-alarm", "--help"}).message, alarm.message);

  const auto signoff = error_of({"vrel", "live", "signoff", "--help"});
  // The short and long forms are shown together, without a space: "-m,--message".
  EXPECT_NE(signoff.message.find("-m,--message <MESSAGE>"), std::string::npos) << signoff.message;
  // The alias deliver shares send's help text.
  EXPECT_EQ(error_of({"vrel", "deliver", "-h"}).message, error_of({"vrel", "send", "-h"}).message);
}

TEST(ParseCli, VersionAndUsageErrorTexts) {
  const auto version = error_of({"vrel", "--version"});
  EXPECT_EQ(version.kind, ErrorKind::DisplayVersion);
  // The version message is the version text alone.
  EXPECT_EQ(version.message, "1.9.11");

  const auto number = error_of({"vrel", "_psyche-wrapper", "alpha", "1200", "4294967296", "s"});
  // A bad number for gen names its placeholder GEN and ends with the hint to run --help.
  EXPECT_NE(number.message.find("GEN"), std::string::npos) << number.message;
  EXPECT_NE(number.message.find("Run with --help for more information."), std::string::npos);
  EXPECT_NE(error_of({"vrel", "poll", "a", "--timeout", "5s"}).message.find("--timeout"),
            std::string::npos);
  // An unknown command name is quoted in single quotes when it holds only plain characters.
  EXPECT_NE(error_of({"vrel", "timed-pulse"}).message.find("'timed-pulse'"), std::string::npos);
}

// ---- The extraction's own errors --------------------------------------------

cli::Matches with_subcommand(std::string name, cli::Matches sub = {}) {
  // Builds the Matches a parse would leave for a chosen subcommand: its name, plus one nested
  // Matches in the subcommand list. The default nested Matches carries no values.
  cli::Matches matches;
  matches.subcommand_name = std::move(name);
  matches.subcommand.push_back(std::move(sub));
  return matches;
}

TEST(Extraction, ErrorsForMatchesThatDoNotFitTheTree) {
  // Empty Matches, with no subcommand chosen, give MissingSubcommand and its fixed message.
  auto missing = cli::commands_from_matches({});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");

  // An unknown name gives InvalidSubcommand, naming the word in single quotes.
  auto unknown = cli::commands_from_matches(with_subcommand("timed-pulse"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, ErrorKind::InvalidSubcommand);
  EXPECT_EQ(unknown.error().message, "the subcommand 'timed-pulse' wasn't recognized");

  // The first field without a value is named, in declaration order.
  cli::Matches alarm;
  // Only self_id is set. time_spec is the first field without a value, so it is named, even though
  // message_file and message are also unset.
  alarm.values["self_id"] = {std::string("alpha")};
  auto no_time = cli::commands_from_matches(with_subcommand("new-alarm", alarm));
  ASSERT_FALSE(no_time.has_value());
  EXPECT_EQ(no_time.error().kind, ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(no_time.error().message, "the following required argument was not provided: time_spec");

  cli::Matches setup;
  setup.values["id"] = {std::string("alpha")};
  // Extraction requires mode even though a parse fills it with "listen". The default is supplied
  // during parsing, not here.
  EXPECT_EQ(cli::commands_from_matches(with_subcommand("setup", setup)).error().message,
            "the following required argument was not provided: mode");
  // The all switch of live stop is required at extraction, so matches built without it fail. A
  // parse always leaves a value for a switch.
  EXPECT_EQ(
      cli::commands_from_matches(with_subcommand("live", with_subcommand("stop"))).error().message,
      "the following required argument was not provided: all");
  // live with no nested subcommand is MissingSubcommand.
  EXPECT_EQ(cli::commands_from_matches(with_subcommand("live")).error().kind,
            ErrorKind::MissingSubcommand);
  // live_commands_from_matches takes Matches at the live level directly.
  EXPECT_EQ(cli::live_commands_from_matches(with_subcommand("timed-pulse")).error().message,
            "the subcommand 'timed-pulse' wasn't recognized");

  // A name outside the 28 (or an alias) leaves the command absent.
  auto help = cli::cli_from_matches(with_subcommand("help"));
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(cli::debug_text(*help), "Cli { command: None }");
}

TEST(Extraction, MatchesBuildTheRecord) {
  cli::Matches alarm;
  // Values are set by field id, with a string, a path, or a list of strings. The debug text
  // escapes quotes and backslashes: a"b shows as "a\"b", and C:\x.txt shows as "C:\\x.txt".
  alarm.values["self_id"] = {std::string("a\"b")};
  alarm.values["time_spec"] = {std::string("+1h")};
  alarm.values["message_file"] = {std::filesystem::path("C:\\x.txt")};
  alarm.values["message"] = {std::string("one"), std::string("two")};
  auto command = cli::commands_from_matches(with_subcommand("new-alarm", alarm));
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(
      cli::debug_text(*command),
      "NewAlarm { self_id: \"a\\\"b\", time_spec: \"+1h\", message_file: Some(\"C:\\\\x.txt\"), "
      "message: [\"one\", \"two\"] }");
}

// ---- The tree ----------------------------------------------------------------

const cli::Command& subcommand(const cli::Command& command, std::string_view name) {
  // Looks up a direct child by primary name only.
  for (const auto& sub : command.subcommands) {
    if (sub.name == name) {
      return sub;
    }
  }
  // On a miss, the failure is recorded and the command itself is returned, so callers keep a valid
  // reference and the test continues.
  ADD_FAILURE() << "no subcommand " << name;
  return command;
}

// A command's groups as "Name(member ...)", one after another.
std::string groups_text(const cli::Command& command) {
  std::string out;
  for (const auto& group : command.groups) {
    // Each group becomes "Name(member member …)" with no separator between groups. A command
    // without groups gives "".
    out += fmt::format("{}({})", group.name, fmt::join(group.members, " "));
  }
  return out;
}

TEST(CommandTree, ArgumentGroupsAreNamedAfterTheVariants) {
  const cli::Command root = cli::build_cli_command();
  // The root and live carry an empty group named after their type. whoami and live list have no
  // group at all.
  EXPECT_EQ(groups_text(root), "Cli()");
  EXPECT_EQ(groups_text(subcommand(root, "setup")), "Setup(id mode)");
  // Members follow the declaration order of the arguments, positionals and options mixed.
  EXPECT_EQ(groups_text(subcommand(root, "poll")),
            "Poll(id mode setup live psyche timeout session_id pulse_interval once)");
  EXPECT_EQ(groups_text(subcommand(root, "_echo-commune")),
            "EchoCommune(session_uuid self_id psyche_id)");
  EXPECT_EQ(groups_text(subcommand(root, "whoami")), "");
  const cli::Command& live = subcommand(root, "live");
  EXPECT_EQ(groups_text(live), "Live()");
  EXPECT_EQ(groups_text(subcommand(live, "fork")), "Fork(src new_id period)");
  EXPECT_EQ(groups_text(subcommand(live, "list")), "");

  // Every command with arguments has one group of them all; no group adds a rule.
  std::vector<const cli::Command*> pending{&root};
  while (!pending.empty()) {
    const cli::Command& command = *pending.back();
    pending.pop_back();
    std::vector<std::string_view> ids;
    for (const auto& arg : command.arguments) {
      ids.push_back(arg.id);
    }
    if (!ids.empty()) {
      // ASSERT inside the loop ends the test at the first command whose argument list is not
      // covered by exactly one group.
      ASSERT_EQ(command.groups.size(), 1u) << command.name;
      // The group must name every argument id in order, with none extra or missing.
      EXPECT_EQ(command.groups.front().members, ids) << command.name;
    }
    for (const auto& group : command.groups) {
      // Every group, the empty ones at root and live included, must allow several members and
      // require none, so groups add no constraint to parsing.
      EXPECT_TRUE(group.multiple && !group.required) << group.name;
    }
    for (const auto& sub : command.subcommands) {
      pending.push_back(&sub);
    }
  }
}

TEST(IsTopCommand, PrimaryNamesOnly) {
  // Primary names are accepted, including hidden ones such as _echo-commune and hook-prompt.
  for (std::string_view name : {"setup", "send", "ring", "live", "_echo-commune", "hook-prompt"}) {
    EXPECT_TRUE(cli::is_top_command(name)) << name;
  }
  // Aliases, help, unknown words, the empty text and a name differing only in case are all
  // refused, so the match is exact and case-sensitive.
  for (std::string_view name : {"deliver", "ask", "help", "timed-pulse", "", "Setup"}) {
    EXPECT_FALSE(cli::is_top_command(name)) << name;
  }
}

}  // namespace

}  // namespace cli_test
