#include "cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <span>
#include <sstream>
#include <type_traits>
#include <utility>

#include "common/text.hpp"

namespace cli {
namespace {

// ---- The tables ----------------------------------------------------------------

enum class Listing { Listed, Hidden };

struct CommandSpec {
  std::string_view name;
  std::string_view variant;  // the debug name of the parse result
  std::string_view about;
  Listing listing = Listing::Listed;
  std::string_view alias = {};  // a hidden second name
};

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

struct ArgSpec {
  std::string_view parent;   // "" for a top-level command, "live" for a live subcommand
  std::string_view command;  // the command's primary name
  std::string_view id;       // the field of the parse result; upper-cased, the value name
  Form form;
  ValueType type;
  std::string_view help = {};
  std::string_view default_value = {};
  char short_name = 0;
};

constexpr std::string_view kAbout = "Duzodov vrel messaging for Claude Code";
constexpr std::string_view kVersion = "1.9.11";

constexpr std::array<CommandSpec, 28> kTopCommands{{
    {"setup", "Setup", "Register a perch (listener inbox)"},
    {"poll", "Poll", "Poll for incoming messages"},
    {"send", "Send", "Send a message to a target perch (fire-and-forget)", Listing::Listed,
     "deliver"},
    {"ring", "Ring", "Send a message and wait for reply (alias: ask)", Listing::Listed, "ask"},
    {"list", "List", "List active perches"},
    {"whoami", "Whoami", "Identify which active perch belongs to this session"},
    {"stop", "Stop", "Stop a perch or all perches"},
    {"cleanup-session", "CleanupSession", "Clean up a session"},
    {"qfl-setup", "QflSetup", "Set up QFL workflow"},
    {"reboot", "Reboot", "Reboot an agent"},
    {"signoff", "Signoff", "Deprecated: use `live signoff` instead", Listing::Hidden},
    {"stash", "Stash", "Deprecated: use signoff instead", Listing::Hidden},
    {"reply", "Reply", "Deprecated: use `send --reply-to` instead", Listing::Hidden},
    {"session-resume", "SessionResume", "Resume a session"},
    {"plugin-session-start", "PluginSessionStart",
     "Plugin SessionStart hook handler (env var injection + session-resume)"},
    {"live", "Live", "Live agent subcommands"},
    {"new-alarm", "NewAlarm",
     "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; "
     "relocated under $VREL because the Self listener owns firing. See Phase 18.7)"},
    {"hook-subagent-start", "HookSubagentStart",
     "Hidden: SubagentStart hook handler (reads stdin JSON)", Listing::Hidden},
    {"hook-subagent-stop", "HookSubagentStop",
     "Hidden: SubagentStop hook handler (reads stdin JSON)", Listing::Hidden},
    {"list-working", "ListWorking", "List active working perches"},
    {"_psyche-wrapper", "PsycheWrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
     Listing::Hidden},
    {"_spine-wrapper", "SpineWrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
     Listing::Hidden},
    {"_touch-wrapper", "TouchWrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
     Listing::Hidden},
    {"hook-check", "HookCheck", "Hidden: PreToolUse hook handler (reads stdin JSON)",
     Listing::Hidden},
    {"hook-idle", "HookIdle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)",
     Listing::Hidden},
    {"hook-prompt", "HookPrompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)",
     Listing::Hidden},
    {"doctor", "Doctor", "Run diagnostic checks on vrel/zyk health"},
    {"_echo-commune", "EchoCommune", "Hidden: Echo commune handler (spawned by Stop hook)",
     Listing::Hidden},
}};

constexpr std::array<CommandSpec, 15> kLiveCommands{{
    {"start", "Start", "Start a live agent"},
    {"stop", "Stop", "Stop a live agent or all live agents"},
    {"list", "List", "List live agents"},
    {"commune", "Commune", "Send a communal update (reads message body from stdin)"},
    {"pulse-wait", "PulseWait", "Wait for a pulse"},
    {"list-psyches", "ListPsyches", "List psyche processes"},
    {"context-save", "ContextSave", "Save context for a live agent"},
    {"psyche-download", "PsycheDownload", "Download psyche state"},
    {"clear-psyche", "ClearPsyche", "Clear psyche state"},
    {"revive", "Revive", "Revive a live agent"},
    {"boot-spine", "BootSpine", "Start the Spine supervisor"},
    {"signoff", "Signoff", "Graceful signoff with INIT_SIGNOFF"},
    {"amend-signoff", "AmendSignoff", "Amend Psyche context after signoff with additional notes"},
    {"fork", "Fork",
     "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
     "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated "
     "against id_validate regex"},
    {"pick-spec", "PickSpec",
     "Build an AskUserQuestion-ready JSON spec for /zyk:live no-arg picker. Without --resolve, "
     "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
     "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for that "
     "name"},
}};

using F = Form;
using T = ValueType;

constexpr std::array<ArgSpec, 67> kArguments{{
    {"", "setup", "id", F::Required, T::Text},
    {"", "setup", "mode", F::Defaulted, T::Text, {}, "listen"},
    {"", "poll", "id", F::Required, T::Text},
    {"", "poll", "mode", F::Defaulted, T::Text, {}, "listen"},
    {"", "poll", "setup", F::Switch, T::Truth},
    {"", "poll", "live", F::Switch, T::Truth},
    {"", "poll", "psyche", F::Switch, T::Truth},
    {"", "poll", "timeout", F::Option, T::U64, "TCP accept timeout in milliseconds (default: 500)",
     "500"},
    {"", "poll", "session_id", F::Option, T::Text,
     "Use this session ID instead of generating one (accepts Claude Code UUID)"},
    {"", "poll", "pulse_interval", F::Option, T::U64,
     "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
     "message"},
    {"", "poll", "once", F::Switch, T::Truth,
     "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
     "behavior is stream mode (long-running, one <EVENT> line per delivery)"},
    {"", "send", "target", F::Required, T::Text},
    {"", "send", "from", F::Optional, T::Text},
    {"", "send", "reply_to", F::Option, T::Text,
     "Reply to a sender (formerly standalone reply command)"},
    {"", "send", "deferred", F::Switch, T::Truth,
     "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"},
    {"", "ring", "target", F::Required, T::Text},
    {"", "ring", "from", F::Optional, T::Text},
    {"", "list", "online", F::Switch, T::Truth, "Show only online perches"},
    {"", "stop", "id", F::Optional, T::Text},
    {"", "stop", "all", F::Switch, T::Truth},
    {"", "cleanup-session", "session_id", F::Optional, T::Text},
    {"", "reboot", "id", F::Optional, T::Text},
    {"", "signoff", "id", F::Required, T::Text},
    {"", "signoff", "has_psyche", F::Optional, T::Text},
    {"", "stash", "id", F::Required, T::Text},
    {"", "stash", "has_psyche", F::Optional, T::Text},
    {"", "reply", "sender", F::Required, T::Text},
    {"", "reply", "my_id", F::Optional, T::Text},
    {"", "new-alarm", "self_id", F::Required, T::Text},
    {"", "new-alarm", "time_spec", F::Required, T::Text},
    {"", "new-alarm", "message_file", F::Option, T::Path,
     "Optional path to a file whose contents are used as the alarm body. Takes precedence over "
     "stdin when set. Positional message args still win over both (MSYS-safe transports, D-14)"},
    {"", "new-alarm", "message", F::List, T::Text},
    {"", "list-working", "self_id", F::Optional, T::Text},
    {"", "_psyche-wrapper", "self_id", F::Required, T::Text},
    {"", "_psyche-wrapper", "period", F::Required, T::U64},
    {"", "_psyche-wrapper", "gen", F::Required, T::U32},
    {"", "_psyche-wrapper", "session_name", F::Required, T::Text},
    {"", "_spine-wrapper", "spine_id", F::Required, T::Text},
    {"", "_spine-wrapper", "touch_id", F::Required, T::Text},
    {"", "_touch-wrapper", "spine_id", F::Required, T::Text},
    {"", "_touch-wrapper", "touch_id", F::Required, T::Text},
    {"", "doctor", "fix", F::Switch, T::Truth,
     "Auto-fix issues (clean stale perches, registry entries)"},
    {"", "_echo-commune", "session_uuid", F::Required, T::Text},
    {"", "_echo-commune", "self_id", F::Required, T::Text},
    {"", "_echo-commune", "psyche_id", F::Required, T::Text},

    {"live", "start", "id", F::Required, T::Text},
    {"live", "start", "period", F::Option, T::U64},
    {"live", "stop", "id", F::Optional, T::Text},
    {"live", "stop", "all", F::Switch, T::Truth},
    {"live", "commune", "self_id", F::Optional, T::Text},
    {"live", "pulse-wait", "seconds", F::Required, T::U64},
    {"live", "context-save", "self_id", F::Required, T::Text},
    {"live", "context-save", "summary", F::List, T::Text},
    {"live", "psyche-download", "self_id", F::Optional, T::Text},
    {"live", "clear-psyche", "self_id", F::Optional, T::Text},
    {"live", "revive", "id", F::Required, T::Text},
    {"live", "revive", "period", F::Option, T::U64},
    {"live", "boot-spine", "id", F::Required, T::Text},
    {"live", "signoff", "id", F::Required, T::Text},
    {"live", "signoff", "has_psyche", F::Optional, T::Text},
    {"live",
     "signoff",
     "message",
     F::Option,
     T::Text,
     "Optional final commune message bundled with signoff",
     {},
     'm'},
    {"live", "amend-signoff", "self_id", F::Required, T::Text},
    {"live", "amend-signoff", "message", F::List, T::Text},
    {"live", "fork", "src", F::Required, T::Text,
     "Source agent ID \u2014 must have an existing context file in psyches/tracked/"},
    {"live", "fork", "new_id", F::Required, T::Text,
     "New agent ID \u2014 must not already have an vrelery perch"},
    {"live", "fork", "period", F::Option, T::U64},
    {"live", "pick-spec", "resolve", F::Option, T::Text,
     "Resolve a user-typed agent name against project + vrelery state. When set, output kind is "
     "\"resolve\" instead of auto/pick/prompt-new"},
}};

// The command that owns subcommands of its own.
constexpr std::string_view kGroupCommand = "live";
constexpr std::string_view kHelpCommand = "help";

bool is_positional(Form form) {
  return form == Form::Required || form == Form::Optional || form == Form::Defaulted ||
         form == Form::List;
}

// The arguments of one command, in declaration order.
std::vector<const ArgSpec*> arguments_of(std::string_view parent, std::string_view command) {
  std::vector<const ArgSpec*> out;
  for (const auto& arg : kArguments) {
    if (arg.parent == parent && arg.command == command) {
      out.push_back(&arg);
    }
  }
  return out;
}

std::string upper_name(std::string_view id) {
  std::string out(id);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string long_name(std::string_view id) {
  std::string out = "--" + std::string(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// The name CLI11 knows the argument by: the upper-cased id for a positional,
// "--long" for an option or a switch.
std::string parser_name(const ArgSpec& arg) {
  return is_positional(arg.form) ? upper_name(arg.id) : long_name(arg.id);
}

// The names it is declared with: "-s," before the long name where it has a short one.
std::string declared_names(const ArgSpec& arg) {
  return arg.short_name != 0 ? fmt::format("-{},{}", arg.short_name, parser_name(arg))
                             : parser_name(arg);
}

// ---- The field layout checked against the tables at compile time -----------------

enum class FieldKind { Text, U64, U32, Truth, OptText, OptU64, OptPath, TextList, LiveCommand };

template <typename X>
constexpr FieldKind field_kind() {
  if constexpr (std::is_same_v<X, std::string>)
    return FieldKind::Text;
  else if constexpr (std::is_same_v<X, std::uint64_t>)
    return FieldKind::U64;
  else if constexpr (std::is_same_v<X, std::uint32_t>)
    return FieldKind::U32;
  else if constexpr (std::is_same_v<X, bool>)
    return FieldKind::Truth;
  else if constexpr (std::is_same_v<X, std::optional<std::string>>)
    return FieldKind::OptText;
  else if constexpr (std::is_same_v<X, std::optional<std::uint64_t>>)
    return FieldKind::OptU64;
  else if constexpr (std::is_same_v<X, std::optional<std::filesystem::path>>)
    return FieldKind::OptPath;
  else if constexpr (std::is_same_v<X, std::vector<std::string>>)
    return FieldKind::TextList;
  else if constexpr (std::is_same_v<X, LiveCommands>)
    return FieldKind::LiveCommand;
  else
    static_assert(sizeof(X) == 0, "a field type the command tree does not know");
}

// The field type an argument of the table asks for.
constexpr FieldKind kind_for(const ArgSpec& arg) {
  const bool has_value = arg.form == Form::Required || arg.form == Form::Defaulted ||
                         (arg.form == Form::Option && !arg.default_value.empty());
  switch (arg.form) {
    case Form::Switch:
      return FieldKind::Truth;
    case Form::List:
      return FieldKind::TextList;
    default:
      break;
  }
  switch (arg.type) {
    case ValueType::Text:
      return has_value ? FieldKind::Text : FieldKind::OptText;
    case ValueType::U64:
      return has_value ? FieldKind::U64 : FieldKind::OptU64;
    case ValueType::U32:
      return FieldKind::U32;
    case ValueType::Path:
      return FieldKind::OptPath;
    case ValueType::Truth:
      return FieldKind::Truth;
  }
  return FieldKind::Text;
}

template <typename... A>
std::tuple<std::remove_cvref_t<A>...> decayed(const std::tuple<A...>&);
template <typename R>
using FieldsOf = decltype(decayed(std::declval<const R&>().fields()));

template <typename R>
constexpr bool record_follows_table(std::string_view parent, std::string_view command) {
  using Tuple = FieldsOf<R>;
  constexpr std::size_t n = std::tuple_size_v<Tuple>;
  std::array<FieldKind, n> want{};
  std::size_t count = 0;
  for (const auto& arg : kArguments) {
    if (arg.parent == parent && arg.command == command) {
      if (count == n) return false;
      want[count++] = kind_for(arg);
    }
  }
  if (command == kGroupCommand && parent.empty()) {
    if (count != 0 || n != 1) return false;
    want[count++] = FieldKind::LiveCommand;
  }
  if (count != n) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((field_kind<std::tuple_element_t<I, Tuple>>() == want[I]) && ...);
  }
  (std::make_index_sequence<n>{});
}

template <typename Variant, std::size_t N>
constexpr bool variant_follows_table(const std::array<CommandSpec, N>& commands,
                                     std::string_view parent) {
  if (std::variant_size_v<Variant> != N) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (
        record_follows_table<std::variant_alternative_t<I, Variant>>(parent, commands[I].name) &&
        ...);
  }
  (std::make_index_sequence<N>{});
}

static_assert(variant_follows_table<Commands>(kTopCommands, ""),
              "the Commands records must follow the command and argument tables");
static_assert(variant_follows_table<LiveCommands>(kLiveCommands, kGroupCommand),
              "the LiveCommands records must follow the command and argument tables");

// The field names of a record: its arguments' ids (`command` for `live`).
std::vector<std::string_view> field_ids(std::string_view parent, std::string_view command) {
  if (parent.empty() && command == kGroupCommand) {
    return {"command"};
  }
  std::vector<std::string_view> ids;
  for (const ArgSpec* arg : arguments_of(parent, command)) {
    ids.push_back(arg->id);
  }
  return ids;
}

// ---- Debug texts -------------------------------------------------------------------

std::string value_text(const std::string& v) { return common::text::quoted(v); }
std::string value_text(const std::filesystem::path& v) {
  return common::text::quoted(common::text::path_text(v));
}
std::string value_text(std::uint64_t v) { return std::to_string(v); }
std::string value_text(std::uint32_t v) { return std::to_string(v); }
std::string value_text(bool v) { return v ? "true" : "false"; }
std::string value_text(const LiveCommands& v) { return debug_text(v); }
std::string value_text(const Commands& v) { return debug_text(v); }
template <typename X>
std::string value_text(const std::optional<X>& v) {
  return v ? "Some(" + value_text(*v) + ")" : std::string("None");
}
std::string value_text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    out += (i == 0 ? "" : ", ") + value_text(v[i]);
  }
  return out + "]";
}

template <typename R>
std::string record_text(std::string_view variant, const R& record,
                        std::span<const std::string_view> ids) {
  auto fields = record.fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  if constexpr (n == 0) {
    return std::string(variant);
  } else {
    std::string out = std::string(variant) + " { ";
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((out += (I == 0 ? "" : ", ") + std::string(ids[I]) + ": " + value_text(std::get<I>(fields))),
       ...);
    }
    (std::make_index_sequence<n>{});
    return out + " }";
  }
}

template <typename Variant, std::size_t N>
std::string variant_text(const Variant& value, const std::array<CommandSpec, N>& commands,
                         std::string_view parent) {
  return std::visit(
      [&](const auto& record) {
        const CommandSpec& spec = commands[value.index()];
        auto ids = field_ids(parent, spec.name);
        return record_text(spec.variant, record, ids);
      },
      value);
}

// ---- Extraction ----------------------------------------------------------------------

UsageError missing_required(std::string_view id) {
  return {ErrorKind::MissingRequiredArgument,
          fmt::format("the following required argument was not provided: {}", id)};
}

template <typename X>
std::optional<X> first_value(const Matches& matches, std::string_view id) {
  auto found = matches.values.find(id);
  if (found == matches.values.end() || found->second.empty()) {
    return std::nullopt;
  }
  if (const X* value = std::get_if<X>(&found->second.front())) {
    return *value;
  }
  return std::nullopt;
}

template <typename X>
void take(const Matches& matches, std::string_view id, X& out, std::optional<UsageError>& error) {
  if (auto value = first_value<X>(matches, id)) {
    out = std::move(*value);
  } else {
    error = missing_required(id);
  }
}

template <typename X>
void take(const Matches& matches, std::string_view id, std::optional<X>& out,
          std::optional<UsageError>&) {
  out = first_value<X>(matches, id);
}

void take(const Matches& matches, std::string_view id, std::vector<std::string>& out,
          std::optional<UsageError>&) {
  out.clear();
  auto found = matches.values.find(id);
  if (found == matches.values.end()) {
    return;
  }
  for (const MatchValue& value : found->second) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      out.push_back(*text);
    }
  }
}

void take(const Matches& matches, std::string_view, LiveCommands& out,
          std::optional<UsageError>& error) {
  auto live = live_commands_from_matches(matches);
  if (live) {
    out = std::move(*live);
  } else {
    error = live.error();
  }
}

template <typename R>
std::expected<R, UsageError> build_record(const Matches& matches,
                                          std::span<const std::string_view> ids) {
  using Tuple = FieldsOf<R>;
  Tuple values{};
  std::optional<UsageError> error;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((error ? void() : take(matches, ids[I], std::get<I>(values), error)), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  if (error) {
    return std::unexpected(*error);
  }
  return std::make_from_tuple<R>(std::move(values));
}

// The variant of the named command, built from that command's matches.
template <typename Variant, std::size_t N>
std::expected<Variant, UsageError> variant_from_matches(const Matches& matches,
                                                        const std::array<CommandSpec, N>& commands,
                                                        std::string_view parent) {
  if (matches.subcommand_name.empty() || matches.subcommand.empty()) {
    return std::unexpected(UsageError{ErrorKind::MissingSubcommand,
                                      "a subcommand is required but one was not provided"});
  }
  const std::string& name = matches.subcommand_name;
  const Matches& sub = matches.subcommand.front();
  std::optional<std::expected<Variant, UsageError>> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((result || commands[I].name != name
          ? void()
          : [&] {
              auto ids = field_ids(parent, commands[I].name);
              auto record = build_record<std::variant_alternative_t<I, Variant>>(sub, ids);
              if (record) {
                result.emplace(Variant(std::in_place_index<I>, std::move(*record)));
              } else {
                result.emplace(std::unexpected(record.error()));
              }
            }()),
     ...);
  }
  (std::make_index_sequence<N>{});
  if (!result) {
    return std::unexpected(UsageError{ErrorKind::InvalidSubcommand,
                                      fmt::format("the subcommand '{}' wasn't recognized", name)});
  }
  return std::move(*result);
}

// ---- The tree ------------------------------------------------------------------------

// Help as this tool shows it: commands under their primary names only,
// positionals as <X>, [X] and [X]..., options as --name <X>, defaults after
// the help text.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), sub->get_description(), column_width_);
    return out.str();
  }
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    return is_positional ? positional_form(opt) : opt->get_name(false, true);
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    return opt->get_option_text().empty() ? std::string() : " " + opt->get_option_text();
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    if (!opt->get_default_str().empty()) {
      desc += (desc.empty() ? "" : " ") + fmt::format("[default: {}]", opt->get_default_str());
    }
    return desc;
  }
  std::string make_option_usage(const CLI::Option* opt) const override {
    return positional_form(opt);
  }

 private:
  static std::string positional_form(const CLI::Option* opt) {
    std::string name = opt->get_name(true, false);
    if (opt->get_required()) {
      return "<" + name + ">";
    }
    if (opt->get_expected_max() >= CLI::detail::expected_max_vector_size) {
      return "[" + name + "]...";
    }
    return "[" + name + "]";
  }
};

// Unsigned numbers in decimal only, within the type's range.
template <typename N>
CLI::Validator decimal_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        N value = 0;
        const char* end = text.data() + text.size();
        const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
          return c >= '0' && c <= '9';
        });
        if (digits) {
          auto [at, code] = std::from_chars(text.data(), end, value, 10);
          if (code == std::errc() && at == end) {
            return {};
          }
        }
        return fmt::format("invalid value '{}': expected a decimal number from 0 to {}", text,
                           std::numeric_limits<N>::max());
      },
      "", "DECIMAL");
}

// Text values are Unicode: a word that is not valid UTF-8 is refused (a path
// may hold any bytes).
CLI::Validator unicode_text() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return common::text::is_valid_utf8(text) ? std::string()
                                                 : std::string("invalid UTF-8 was detected in the value");
      },
      "", "UTF8");
}

void add_arguments(CLI::App& command, std::string_view parent) {
  for (const ArgSpec* arg : arguments_of(parent, command.get_name())) {
    const std::string name = declared_names(*arg);
    const std::string help(arg->help);
    CLI::Option* option = nullptr;
    switch (arg->form) {
      case Form::Switch:
        option = command.add_flag(name)->description(help);
        option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        break;
      case Form::List:
        option = command.add_option_function<std::vector<std::string>>(
            name, [](const std::vector<std::string>&) {}, help);
        break;
      default:
        option = command.add_option(name, help);
        if (arg->form == Form::Option) {
          option->option_text("<" + upper_name(arg->id) + ">");
        }
        if (arg->form == Form::Required) {
          option->required();
        }
        if (!arg->default_value.empty()) {
          option->default_str(std::string(arg->default_value));
        }
        break;
    }
    if (arg->type == ValueType::Text) {
      option->check(unicode_text());
    } else if (arg->type == ValueType::U64) {
      option->check(decimal_number<std::uint64_t>());
    } else if (arg->type == ValueType::U32) {
      option->check(decimal_number<std::uint32_t>());
    }
  }
}

// The parser's own `help` command of a command with subcommands.
void add_help_command(CLI::App& command) {
  CLI::App* help = command.add_subcommand(
      std::string(kHelpCommand), "Print this message or the help of the given subcommand(s)");
  help->add_option_function<std::vector<std::string>>("COMMAND",
                                                      [](const std::vector<std::string>&) {});
}

template <std::size_t N>
void add_commands(CLI::App& parent, const std::array<CommandSpec, N>& commands,
                  std::string_view parent_name) {
  for (const CommandSpec& spec : commands) {
    CLI::App* command = parent.add_subcommand(std::string(spec.name), std::string(spec.about));
    if (spec.listing == Listing::Hidden) {
      command->group("");
    }
    if (!spec.alias.empty()) {
      command->alias(std::string(spec.alias));
    }
    add_arguments(*command, parent_name);
    if (parent_name.empty() && spec.name == kGroupCommand) {
      add_live_commands(*command);
    }
  }
  add_help_command(parent);
}

// ---- Matches from a parsed tree -----------------------------------------------------------

MatchValue converted(const ArgSpec& arg, const std::string& text) {
  switch (arg.type) {
    case ValueType::U64: {
      std::uint64_t n = 0;
      std::from_chars(text.data(), text.data() + text.size(), n, 10);
      return n;
    }
    case ValueType::U32: {
      std::uint32_t n = 0;
      std::from_chars(text.data(), text.data() + text.size(), n, 10);
      return n;
    }
    case ValueType::Path:
      return std::filesystem::path(text);
    case ValueType::Truth:
      return text == "true";
    case ValueType::Text:
      break;
  }
  return text;
}

// The matches of one parsed command, named by its parent and its name ("", "" for the root;
// "", "poll"; "live", "fork").
Matches matches_of(const CLI::App& app, std::string_view parent, std::string_view name) {
  Matches matches;
  if (!name.empty() || !parent.empty()) {
    for (const ArgSpec* arg : arguments_of(parent, name)) {
      const CLI::Option* option = app.get_option_no_throw(parser_name(*arg));
      if (option == nullptr) {
        continue;
      }
      std::vector<MatchValue>& values = matches.values[std::string(arg->id)];
      if (arg->form == Form::Switch) {
        values.emplace_back(option->count() > 0);
        continue;
      }
      for (const std::string& text : option->results()) {
        values.push_back(converted(*arg, text));
      }
      if (values.empty() && !arg->default_value.empty()) {
        values.push_back(converted(*arg, std::string(arg->default_value)));
      }
      if (values.empty()) {
        matches.values.erase(std::string(arg->id));
      }
    }
  }
  const auto chosen = app.get_subcommands();
  if (!chosen.empty()) {
    matches.subcommand_name = chosen.front()->get_name();
    const std::string_view sub_parent = parent.empty() && name.empty() ? std::string_view() : name;
    matches.subcommand.push_back(matches_of(*chosen.front(), sub_parent, matches.subcommand_name));
  }
  return matches;
}

// ---- The words before the parser ----------------------------------------------------------

struct WordError {
  ErrorKind kind;
  std::string what;
};

bool is_option_word(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

const ArgSpec* find_option(std::string_view parent, std::string_view command,
                           std::string_view word) {
  for (const ArgSpec* arg : arguments_of(parent, command)) {
    if (is_positional(arg->form)) {
      continue;
    }
    if (word == long_name(arg->id) ||
        (arg->short_name != 0 && word.size() == 2 && word[1] == arg->short_name)) {
      return arg;
    }
  }
  return nullptr;
}

template <std::size_t N>
const CommandSpec* find_command(const std::array<CommandSpec, N>& commands, std::string_view word) {
  for (const CommandSpec& spec : commands) {
    if (spec.name == word || (!spec.alias.empty() && spec.alias == word)) {
      return &spec;
    }
  }
  return nullptr;
}

// The words as CLI11 is to see them. Walks the line with the command it
// selects and
// - places "--" before the first word of a trailing list, so that every later
//   word belongs to the list (none when the user typed "--" before it);
// - refuses a word where a command name belongs that names none, an option's
//   separate value that looks like an option, and a value given to a switch.
std::expected<std::vector<std::string>, WordError> prepared_words(
    const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  std::string_view parent;   // the command's parent ("" or "live")
  std::string_view command;  // empty while a command name is still to come
  bool at_group = true;      // the next positional word names a command
  bool positional_only = false;
  std::size_t positionals = 0;

  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (positional_only) {
      out.push_back(word);
      continue;
    }
    if (word == "--") {
      positional_only = true;
      out.push_back(word);
      continue;
    }
    if (is_option_word(word)) {
      const ArgSpec* arg = command.empty() ? nullptr : find_option(parent, command, word);
      out.push_back(word);
      if (arg != nullptr && arg->form == Form::Option && i + 1 < arguments.size()) {
        const std::string& value = arguments[i + 1];
        if (is_option_word(value)) {
          return std::unexpected(
              WordError{ErrorKind::WrongNumberOfValues,
                        fmt::format("a value is required for '{} <{}>' but none was supplied", word,
                                    upper_name(arg->id))});
        }
        out.push_back(value);
        ++i;
      }
      if (auto equals = word.find('='); arg == nullptr && !command.empty() &&
                                        word.starts_with("--") && equals != std::string::npos) {
        const ArgSpec* named =
            find_option(parent, command, std::string_view(word).substr(0, equals));
        if (named != nullptr && named->form == Form::Switch) {
          return std::unexpected(
              WordError{ErrorKind::InvalidValue,
                        fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                    word.substr(equals + 1), word.substr(0, equals))});
        }
      }
      continue;
    }
    if (at_group) {
      if (word == kHelpCommand) {
        at_group = false;
        command = kHelpCommand;
        parent = kHelpCommand;  // a pair that no row of the argument table has
      } else if (const CommandSpec* spec = parent.empty() ? find_command(kTopCommands, word)
                                                          : find_command(kLiveCommands, word)) {
        command = spec->name;
        at_group = parent.empty() && spec->name == kGroupCommand;
        if (at_group) {
          parent = kGroupCommand;
          command = {};
        }
      } else {
        return std::unexpected(WordError{ErrorKind::InvalidSubcommand,
                                         fmt::format("unrecognized subcommand '{}'", word)});
      }
      positionals = 0;
      out.push_back(word);
      continue;
    }
    // A positional word of the command: is it the first of a trailing list?
    std::size_t before_list = 0;
    bool has_list = false;
    for (const ArgSpec* arg : arguments_of(parent, command)) {
      if (arg->form == Form::List) {
        has_list = true;
        break;
      }
      before_list += is_positional(arg->form) ? 1 : 0;
    }
    if (has_list && positionals == before_list) {
      out.push_back("--");
      positional_only = true;
    }
    ++positionals;
    out.push_back(word);
  }
  return out;
}

// ---- Outcomes ----------------------------------------------------------------------------

std::string rendered(const CLI::App& app, const std::string& what) {
  return CLI::FailureMessage::simple(&app, CLI::Error("UsageError", what));
}

ErrorKind kind_of(const CLI::ParseError& error) {
  if (dynamic_cast<const CLI::RequiredError*>(&error)) return ErrorKind::MissingRequiredArgument;
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) return ErrorKind::UnknownArgument;
  if (dynamic_cast<const CLI::ValidationError*>(&error)) return ErrorKind::InvalidValue;
  if (dynamic_cast<const CLI::ConversionError*>(&error)) return ErrorKind::InvalidValue;
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error)) return ErrorKind::WrongNumberOfValues;
  return ErrorKind::Other;
}

// The command path of an App for its usage line: "vrel", "vrel live".
std::string usage_prefix(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* up = app.get_parent(); up != nullptr; up = up->get_parent()) {
    names.insert(names.begin(), up->get_name());
  }
  std::string out;
  for (const auto& name : names) {
    out += (out.empty() ? "" : " ") + name;
  }
  return out;
}

// The help of this very command (App::help would pass on to a chosen subcommand).
std::string help_of(const CLI::App& app) {
  std::string prefix = usage_prefix(app);
  return app.get_formatter()->make_help(
      &app, prefix.empty() ? app.get_name() : prefix + " " + app.get_name(),
      CLI::AppFormatMode::Normal);
}

// The help that a parsed line asks for without an option: `help ...` at the
// root or under `live`, and `live` given nothing more.
std::optional<UsageError> requested_help(const CLI::App& root) {
  const CLI::App* at = &root;
  while (true) {
    const auto chosen = at->get_subcommands();
    if (chosen.empty()) {
      if (at != &root && !at->get_subcommands({}).empty()) {
        return UsageError{ErrorKind::DisplayHelp, help_of(*at)};  // `live` alone
      }
      return std::nullopt;
    }
    const CLI::App* sub = chosen.front();
    if (sub->get_name() == kHelpCommand) {
      const CLI::App* target = at;
      const CLI::Option* names = sub->get_option_no_throw("COMMAND");
      for (const std::string& name : names->results()) {
        auto found =
            target->get_subcommands([&](const CLI::App* c) { return c->check_name(name); });
        if (found.empty()) {
          return UsageError{ErrorKind::InvalidSubcommand,
                            rendered(root, fmt::format("unrecognized subcommand '{}'", name))};
        }
        target = found.front();
      }
      return UsageError{ErrorKind::DisplayHelp, help_of(*target)};
    }
    at = sub;
  }
}

}  // namespace

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::DisplayHelp:
      return "DisplayHelp";
    case ErrorKind::DisplayVersion:
      return "DisplayVersion";
    case ErrorKind::MissingSubcommand:
      return "MissingSubcommand";
    case ErrorKind::InvalidSubcommand:
      return "InvalidSubcommand";
    case ErrorKind::MissingRequiredArgument:
      return "MissingRequiredArgument";
    case ErrorKind::UnknownArgument:
      return "UnknownArgument";
    case ErrorKind::InvalidValue:
      return "InvalidValue";
    case ErrorKind::WrongNumberOfValues:
      return "WrongNumberOfValues";
    case ErrorKind::Other:
      return "Other";
  }
  return "Other";
}

std::string debug_text(const LiveCommands& command) {
  return variant_text(command, kLiveCommands, kGroupCommand);
}

std::string debug_text(const Commands& command) { return variant_text(command, kTopCommands, ""); }

std::string debug_text(const Cli& cli) {
  return "Cli { command: " + value_text(cli.command) + " }";
}

void configure_cli(CLI::App& root) {
  root.name("vrel");
  root.description(std::string(kAbout));
  root.formatter(std::make_shared<HelpFormatter>());
  root.set_help_flag("-h,--help", "Print help");
  root.set_version_flag("-V,--version", std::string(kVersion), "Print version");
  root.require_subcommand(0, 1);
}

void add_top_commands(CLI::App& root) { add_commands(root, kTopCommands, ""); }

void add_live_commands(CLI::App& live) {
  live.require_subcommand(0, 1);
  add_commands(live, kLiveCommands, kGroupCommand);
}

std::unique_ptr<CLI::App> build_cli_command() {
  auto root = std::make_unique<CLI::App>();
  configure_cli(*root);
  add_top_commands(*root);
  return root;
}

bool is_top_command(std::string_view name) {
  return std::any_of(kTopCommands.begin(), kTopCommands.end(),
                     [&](const CommandSpec& spec) { return spec.name == name; });
}

std::expected<LiveCommands, UsageError> live_commands_from_matches(const Matches& matches) {
  return variant_from_matches<LiveCommands>(matches, kLiveCommands, kGroupCommand);
}

std::expected<Commands, UsageError> commands_from_matches(const Matches& matches) {
  return variant_from_matches<Commands>(matches, kTopCommands, "");
}

std::expected<Cli, UsageError> cli_from_matches(const Matches& matches) {
  Cli cli;
  if (!matches.subcommand.empty() && is_top_command(matches.subcommand_name)) {
    auto command = commands_from_matches(matches);
    if (!command) {
      return std::unexpected(command.error());
    }
    cli.command = std::move(*command);
  }
  return cli;
}

std::expected<Cli, UsageError> parse_cli(const std::vector<std::string>& arguments) {
  auto app = build_cli_command();
  if (arguments.size() <= 1) {
    return std::unexpected(UsageError{ErrorKind::DisplayHelp, app->help()});
  }
  auto words = prepared_words(arguments);
  if (!words) {
    return std::unexpected(UsageError{words.error().kind, rendered(*app, words.error().what)});
  }
  std::reverse(words->begin(), words->end());
  try {
    app->parse(*words);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(UsageError{ErrorKind::DisplayHelp, app->help()});
  } catch (const CLI::CallForAllHelp&) {
    return std::unexpected(UsageError{ErrorKind::DisplayHelp, app->help()});
  } catch (const CLI::CallForVersion& version) {
    return std::unexpected(UsageError{ErrorKind::DisplayVersion, version.what()});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(
        UsageError{kind_of(error), CLI::FailureMessage::simple(app.get(), error)});
  }
  if (auto help = requested_help(*app)) {
    return std::unexpected(std::move(*help));
  }
  auto cli = cli_from_matches(matches_of(*app, "", ""));
  if (!cli) {
    auto fresh = build_cli_command();
    return std::unexpected(UsageError{cli.error().kind, rendered(*fresh, cli.error().message)});
  }
  return cli;
}

}  // namespace cli
