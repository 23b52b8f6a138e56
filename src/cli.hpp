// The command line of vrel: the command tree (built from two tables, one of
// commands and one of arguments), the parser that matches an argument list
// against it, the typed parse result `Cli`, and the extraction of that result
// from the parser's matches.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace cli {

// ---- Usage errors ----------------------------------------------------------

enum class ErrorKind {
  DisplayHelp,              // -h/--help, `help ...`, or a command given nothing: the help text
  DisplayVersion,           // -V/--version: the version text
  MissingSubcommand,        // matches without a chosen subcommand
  InvalidSubcommand,        // a word where a command name belongs that names none
  MissingRequiredArgument,  // a required positional (or field) without a value
  UnknownArgument,          // an option the command does not have, or a surplus word
  InvalidValue,             // a bad number, a text that is not UTF-8, a value given to a switch
  WrongNumberOfValues,      // an option without its value, or an argument given more than once
  Other,                    // any other refusal of the parser
};

// What a parse ends with when it yields no `Cli`. `message` is the text to
// show: the help or version text, or the rendered usage error.
struct UsageError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
};

std::string_view kind_name(ErrorKind kind);

// ---- The parse result --------------------------------------------------------
// Every record lists its fields in declaration order with fields(); the
// argument table names them, in the same order.

// The `live` subcommands' records (named like the top-level ones, so apart).
namespace live_commands {

struct Start {
  std::string id;
  std::optional<std::uint64_t> period;
  auto fields() const { return std::tie(id, period); }
};
struct Stop {
  std::optional<std::string> id;
  bool all = false;
  auto fields() const { return std::tie(id, all); }
};
struct List {
  auto fields() const { return std::tie(); }
};
struct Commune {
  std::optional<std::string> self_id;
  auto fields() const { return std::tie(self_id); }
};
struct PulseWait {
  std::uint64_t seconds = 0;
  auto fields() const { return std::tie(seconds); }
};
struct ListPsyches {
  auto fields() const { return std::tie(); }
};
struct ContextSave {
  std::string self_id;
  std::vector<std::string> summary;
  auto fields() const { return std::tie(self_id, summary); }
};
struct PsycheDownload {
  std::optional<std::string> self_id;
  auto fields() const { return std::tie(self_id); }
};
struct ClearPsyche {
  std::optional<std::string> self_id;
  auto fields() const { return std::tie(self_id); }
};
struct Revive {
  std::string id;
  std::optional<std::uint64_t> period;
  auto fields() const { return std::tie(id, period); }
};
struct BootSpine {
  std::string id;
  auto fields() const { return std::tie(id); }
};
struct Signoff {
  std::string id;
  std::optional<std::string> has_psyche;
  std::optional<std::string> message;
  auto fields() const { return std::tie(id, has_psyche, message); }
};
struct AmendSignoff {
  std::string self_id;
  std::vector<std::string> message;
  auto fields() const { return std::tie(self_id, message); }
};
struct Fork {
  std::string src;
  std::string new_id;
  std::optional<std::uint64_t> period;
  auto fields() const { return std::tie(src, new_id, period); }
};
struct PickSpec {
  std::optional<std::string> resolve;
  auto fields() const { return std::tie(resolve); }
};

}  // namespace live_commands

// The `live` subcommands, in table order.
using LiveCommands =
    std::variant<live_commands::Start, live_commands::Stop, live_commands::List,
                 live_commands::Commune, live_commands::PulseWait, live_commands::ListPsyches,
                 live_commands::ContextSave, live_commands::PsycheDownload,
                 live_commands::ClearPsyche, live_commands::Revive, live_commands::BootSpine,
                 live_commands::Signoff, live_commands::AmendSignoff, live_commands::Fork,
                 live_commands::PickSpec>;

struct Setup {
  std::string id;
  std::string mode;
  auto fields() const { return std::tie(id, mode); }
};
struct Poll {
  std::string id;
  std::string mode;
  bool setup = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t timeout = 500;
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> pulse_interval;
  bool once = false;
  auto fields() const {
    return std::tie(id, mode, setup, live, psyche, timeout, session_id, pulse_interval, once);
  }
};
struct Send {
  std::string target;
  std::optional<std::string> from;
  std::optional<std::string> reply_to;
  bool deferred = false;
  auto fields() const { return std::tie(target, from, reply_to, deferred); }
};
struct Ring {
  std::string target;
  std::optional<std::string> from;
  auto fields() const { return std::tie(target, from); }
};
struct List {
  bool online = false;
  auto fields() const { return std::tie(online); }
};
struct Whoami {
  auto fields() const { return std::tie(); }
};
struct Stop {
  std::optional<std::string> id;
  bool all = false;
  auto fields() const { return std::tie(id, all); }
};
struct CleanupSession {
  std::optional<std::string> session_id;
  auto fields() const { return std::tie(session_id); }
};
struct QflSetup {
  auto fields() const { return std::tie(); }
};
struct Reboot {
  std::optional<std::string> id;
  auto fields() const { return std::tie(id); }
};
struct Signoff {
  std::string id;
  std::optional<std::string> has_psyche;
  auto fields() const { return std::tie(id, has_psyche); }
};
struct Stash {
  std::string id;
  std::optional<std::string> has_psyche;
  auto fields() const { return std::tie(id, has_psyche); }
};
struct Reply {
  std::string sender;
  std::optional<std::string> my_id;
  auto fields() const { return std::tie(sender, my_id); }
};
struct SessionResume {
  auto fields() const { return std::tie(); }
};
struct PluginSessionStart {
  auto fields() const { return std::tie(); }
};
struct Live {
  LiveCommands command;
  auto fields() const { return std::tie(command); }
};
struct NewAlarm {
  std::string self_id;
  std::string time_spec;
  std::optional<std::filesystem::path> message_file;
  std::vector<std::string> message;
  auto fields() const { return std::tie(self_id, time_spec, message_file, message); }
};
struct HookSubagentStart {
  auto fields() const { return std::tie(); }
};
struct HookSubagentStop {
  auto fields() const { return std::tie(); }
};
struct ListWorking {
  std::optional<std::string> self_id;
  auto fields() const { return std::tie(self_id); }
};
struct PsycheWrapper {
  std::string self_id;
  std::uint64_t period = 0;
  std::uint32_t gen = 0;
  std::string session_name;
  auto fields() const { return std::tie(self_id, period, gen, session_name); }
};
struct SpineWrapper {
  std::string spine_id;
  std::string touch_id;
  auto fields() const { return std::tie(spine_id, touch_id); }
};
struct TouchWrapper {
  std::string spine_id;
  std::string touch_id;
  auto fields() const { return std::tie(spine_id, touch_id); }
};
struct HookCheck {
  auto fields() const { return std::tie(); }
};
struct HookIdle {
  auto fields() const { return std::tie(); }
};
struct HookPrompt {
  auto fields() const { return std::tie(); }
};
struct Doctor {
  bool fix = false;
  auto fields() const { return std::tie(fix); }
};
struct EchoCommune {
  std::string session_uuid;
  std::string self_id;
  std::string psyche_id;
  auto fields() const { return std::tie(session_uuid, self_id, psyche_id); }
};

// The top-level commands, in table order.
using Commands =
    std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, QflSetup, Reboot,
                 Signoff, Stash, Reply, SessionResume, PluginSessionStart, Live, NewAlarm,
                 HookSubagentStart, HookSubagentStop, ListWorking, PsycheWrapper, SpineWrapper,
                 TouchWrapper, HookCheck, HookIdle, HookPrompt, Doctor, EchoCommune>;

// The parse result: the named top-level command (always present after a
// successful parse of this tree).
struct Cli {
  std::optional<Commands> command;
};

// Debug texts: `Whoami`, `NewAlarm { self_id: "test-id", time_spec: "+1h",
// message_file: None, message: ["reminder", "body"] }`, `Cli { command: Some(...) }`.
std::string debug_text(const Cli& cli);
std::string debug_text(const Commands& command);
std::string debug_text(const LiveCommands& command);

// ---- The parser's matches ----------------------------------------------------

using MatchValue =
    std::variant<std::string, std::uint64_t, std::uint32_t, bool, std::filesystem::path>;

// What a parse matched for one command: each argument's values by id, in the
// order given and converted to the argument's type (a default counts as a
// value; an absent switch is false), and the chosen subcommand, if any.
struct Matches {
  std::map<std::string, std::vector<MatchValue>, std::less<>> values;
  std::string subcommand_name;      // empty: none chosen
  std::vector<Matches> subcommand;  // that subcommand's matches (one, or none)
};

// ---- The tree and the parse --------------------------------------------------

enum class Listing { Listed, Hidden };

// How an argument appears on the command line.
enum class Form {
  Required,   // <X>
  Optional,   // [X]
  Defaulted,  // [X], holding its default when left out
  List,       // [X]...: takes every word from its first one on
  Option,     // --name <X> (optional, or holding its default)
  Switch,     // --name
};

enum class ValueType { Text, U64, U32, Path, Truth };

// One argument. Its id names the field of the parse result; upper-cased it is
// the value name, and "--" with '-' for '_' the long name of an option.
struct Argument {
  std::string_view id;
  Form form;
  ValueType type;
  std::string_view help = {};
  std::string_view default_value = {};
  char short_name = 0;
};

// A named set of a command's arguments (by id). Every group of this tree
// allows any combination of its members and requires none: no parse rule.
struct ArgGroup {
  std::string_view name;
  std::vector<std::string_view> members = {};
  bool multiple = true;
  bool required = false;
};

// A command of the tree. The parser gives every command the help switch
// -h/--help, a command with a version the switch -V/--version, and a command
// with subcommands a `help` subcommand and its help when given nothing.
struct Command {
  std::string_view name;
  std::string_view about;
  std::string_view version = {};
  std::string_view alias = {};  // a hidden second name
  Listing listing = Listing::Listed;
  std::vector<Argument> arguments = {};  // in declaration order
  std::vector<ArgGroup> groups = {};
  std::vector<Command> subcommands = {};  // in table order
};

// The whole tree: the root "vrel" (configure_cli), its 28 commands
// (add_top_commands) and the 15 `live` subcommands (add_live_commands).
Command build_cli_command();
void configure_cli(Command& root);
void add_top_commands(Command& root);
void add_live_commands(Command& live);

// Parses the argument list (the first item is the program name).
std::expected<Cli, UsageError> parse_cli(const std::vector<std::string>& arguments);

std::expected<Cli, UsageError> cli_from_matches(const Matches& matches);
std::expected<Commands, UsageError> commands_from_matches(const Matches& matches);
std::expected<LiveCommands, UsageError> live_commands_from_matches(const Matches& matches);

// True for the 28 primary command names (not the aliases).
bool is_top_command(std::string_view name);

}  // namespace cli
