#include "cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

#include "common/text.hpp"

namespace cli {
namespace {

// ---- The tables ----------------------------------------------------------------

struct CommandSpec {
  // The word typed on the command line. It is also the key for finding the command's rows in
  // kArguments.
  std::string_view name;
  std::string_view variant;  // the debug name of the parse result; the name of its group
  std::string_view about;
  // Hidden commands are left out of the Subcommands list in help, but they still parse.
  Listing listing = Listing::Listed;
  std::string_view alias = {};  // a hidden second name
};

// One argument of one command. A command's rows are read in table order, and that order fixes both
// the positional order on the command line and the order of the record's fields.
struct ArgRow {
  std::string_view parent;   // "" for a top-level command, "live" for a live subcommand
  std::string_view command;  // the command's primary name
  Argument arg;
};

// Shown as the first line of the root help, because configure_cli puts it in root.about.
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

// Paired by index with the LiveCommands alternatives, the same way kTopCommands is paired with
// Commands.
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

// Each row gives an id, a form, a type, then optional help, default and short name. Rows are
// grouped by parent and command, and within one command the order is the order of positionals and
// of record fields. For example, poll's timeout row is an Option of type U64 with default "500",
// so kind_for asks for a plain uint64_t field rather than an optional one.
constexpr std::array<ArgRow, 67> kArguments{{
    {"", "setup", {"id", F::Required, T::Text}},
    {"", "setup", {"mode", F::Defaulted, T::Text, {}, "listen"}},
    {"", "poll", {"id", F::Required, T::Text}},
    {"", "poll", {"mode", F::Defaulted, T::Text, {}, "listen"}},
    {"", "poll", {"setup", F::Switch, T::Truth}},
    {"", "poll", {"live", F::Switch, T::Truth}},
    {"", "poll", {"psyche", F::Switch, T::Truth}},
    {"",
     "poll",
     {"timeout", F::Option, T::U64, "TCP accept timeout in milliseconds (default: 500)", "500"}},
    {"",
     "poll",
     {"session_id", F::Option, T::Text,
      "Use this session ID instead of generating one (accepts Claude Code UUID)"}},
    {"",
     "poll",
     {"pulse_interval", F::Option, T::U64,
      "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
      "message"}},
    {"",
     "poll",
     {"once", F::Switch, T::Truth,
      "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
      "behavior is stream mode (long-running, one <EVENT> line per delivery)"}},
    {"", "send", {"target", F::Required, T::Text}},
    {"", "send", {"from", F::Optional, T::Text}},
    {"",
     "send",
     {"reply_to", F::Option, T::Text, "Reply to a sender (formerly standalone reply command)"}},
    {"",
     "send",
     {"deferred", F::Switch, T::Truth,
      "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"}},
    {"", "ring", {"target", F::Required, T::Text}},
    {"", "ring", {"from", F::Optional, T::Text}},
    {"", "list", {"online", F::Switch, T::Truth, "Show only online perches"}},
    {"", "stop", {"id", F::Optional, T::Text}},
    {"", "stop", {"all", F::Switch, T::Truth}},
    {"", "cleanup-session", {"session_id", F::Optional, T::Text}},
    {"", "reboot", {"id", F::Optional, T::Text}},
    {"", "signoff", {"id", F::Required, T::Text}},
    {"", "signoff", {"has_psyche", F::Optional, T::Text}},
    {"", "stash", {"id", F::Required, T::Text}},
    {"", "stash", {"has_psyche", F::Optional, T::Text}},
    {"", "reply", {"sender", F::Required, T::Text}},
    {"", "reply", {"my_id", F::Optional, T::Text}},
    {"", "new-alarm", {"self_id", F::Required, T::Text}},
    {"", "new-alarm", {"time_spec", F::Required, T::Text}},
    {"",
     "new-alarm",
     {"message_file", F::Option, T::Path,
      "Optional path to a file whose contents are used as the alarm body. Takes precedence over "
      "stdin when set. Positional message args still win over both (MSYS-safe transports, D-14)"}},
    {"", "new-alarm", {"message", F::List, T::Text}},
    {"", "list-working", {"self_id", F::Optional, T::Text}},
    {"", "_psyche-wrapper", {"self_id", F::Required, T::Text}},
    {"", "_psyche-wrapper", {"period", F::Required, T::U64}},
    {"", "_psyche-wrapper", {"gen", F::Required, T::U32}},
    {"", "_psyche-wrapper", {"session_name", F::Required, T::Text}},
    {"", "_spine-wrapper", {"spine_id", F::Required, T::Text}},
    {"", "_spine-wrapper", {"touch_id", F::Required, T::Text}},
    {"", "_touch-wrapper", {"spine_id", F::Required, T::Text}},
    {"", "_touch-wrapper", {"touch_id", F::Required, T::Text}},
    {"",
     "doctor",
     {"fix", F::Switch, T::Truth, "Auto-fix issues (clean stale perches, registry entries)"}},
    {"", "_echo-commune", {"session_uuid", F::Required, T::Text}},
    {"", "_echo-commune", {"self_id", F::Required, T::Text}},
    {"", "_echo-commune", {"psyche_id", F::Required, T::Text}},

    {"live", "start", {"id", F::Required, T::Text}},
    {"live", "start", {"period", F::Option, T::U64}},
    {"live", "stop", {"id", F::Optional, T::Text}},
    {"live", "stop", {"all", F::Switch, T::Truth}},
    {"live", "commune", {"self_id", F::Optional, T::Text}},
    {"live", "pulse-wait", {"seconds", F::Required, T::U64}},
    {"live", "context-save", {"self_id", F::Required, T::Text}},
    {"live", "context-save", {"summary", F::List, T::Text}},
    {"live", "psyche-download", {"self_id", F::Optional, T::Text}},
    {"live", "clear-psyche", {"self_id", F::Optional, T::Text}},
    {"live", "revive", {"id", F::Required, T::Text}},
    {"live", "revive", {"period", F::Option, T::U64}},
    {"live", "boot-spine", {"id", F::Required, T::Text}},
    {"live", "signoff", {"id", F::Required, T::Text}},
    {"live", "signoff", {"has_psyche", F::Optional, T::Text}},
    {"live",
     "signoff",
     {"message",
      F::Option,
      T::Text,
      "Optional final commune message bundled with signoff",
      {},
      'm'}},
    {"live", "amend-signoff", {"self_id", F::Required, T::Text}},
    {"live", "amend-signoff", {"message", F::List, T::Text}},
    {"live",
     "fork",
     {"src", F::Required, T::Text,
      "Source agent ID \u2014 must have an existing context file in psyches/tracked/"}},
    {"live",
     "fork",
     {"new_id", F::Required, T::Text,
      "New agent ID \u2014 must not already have an vrelery perch"}},
    {"live", "fork", {"period", F::Option, T::U64}},
    {"live",
     "pick-spec",
     {"resolve", F::Option, T::Text,
      "Resolve a user-typed agent name against project + vrelery state. When set, output kind is "
      "\"resolve\" instead of auto/pick/prompt-new"}},
}};

// The command that owns subcommands of its own.
constexpr std::string_view kGroupCommand = "live";
// The parser handles this word itself under any command that has subcommands. It is in neither
// table.
constexpr std::string_view kHelpCommand = "help";

// Every form except Option and Switch is positional: bare words fill these in order, not a --name.
bool is_positional(Form form) {
  return form == Form::Required || form == Form::Optional || form == Form::Defaulted ||
         form == Form::List;
}

// The arguments of one command, in declaration order.
std::vector<const Argument*> arguments_of(std::string_view parent, std::string_view command) {
  std::vector<const Argument*> out;
  // A linear scan of the whole table on every call. The pointers stay valid because kArguments is
  // a constant with static storage.
  for (const auto& row : kArguments) {
    if (row.parent == parent && row.command == command) {
      out.push_back(&row.arg);
    }
  }
  return out;
}

// ---- The field layout checked against the tables at compile time -----------------

enum class FieldKind { Text, U64, U32, Truth, OptText, OptU64, OptPath, TextList, LiveCommand };

// Maps the C++ type of a record field to a FieldKind. Any other type fails to compile through the
// dependent static_assert in the last branch.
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
constexpr FieldKind kind_for(const Argument& arg) {
  // has_value is true when the argument always has a value once parsing succeeds: it must be
  // given, it is Defaulted, or it is an Option that nested() fills with a default. Such arguments
  // get a plain field; the rest get an optional.
  const bool has_value = arg.form == Form::Required || arg.form == Form::Defaulted ||
                         (arg.form == Form::Option && !arg.default_value.empty());
  // Switch and List settle the kind whatever the value type is.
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
    // U32 and Path ignore has_value. U32 maps to a plain field and Path to an optional one, which
    // fits the table's only rows of these types: a Required gen and an Option message_file.
    case ValueType::U32:
      return FieldKind::U32;
    case ValueType::Path:
      return FieldKind::OptPath;
    case ValueType::Truth:
      return FieldKind::Truth;
  }
  // Covers values outside the enumerators listed, so the function never ends without a return.
  return FieldKind::Text;
}

// Only declared, never defined. It is used inside decltype to get the element types of the
// fields() tuple with references and const stripped, so a tuple of const references becomes a
// tuple of values.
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
  for (const auto& row : kArguments) {
    if (row.parent == parent && row.command == command) {
      if (count == n) return false;
      want[count++] = kind_for(row.arg);
    }
  }
  if (command == kGroupCommand && parent.empty()) {
    if (count != 0 || n != 1) return false;
    want[count++] = FieldKind::LiveCommand;
  }
  if (count != n) return false;
  // Folds over every field index; a single mismatch makes the whole conjunction false.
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

// Both checks run at compile time. Adding, removing or reordering a row, or changing a record
// field without the matching change on the other side, fails the build instead of misreading
// matches at run time.
static_assert(variant_follows_table<Commands>(kTopCommands, ""),
              "the Commands records must follow the command and argument tables");
static_assert(variant_follows_table<LiveCommands>(kLiveCommands, kGroupCommand),
              "the LiveCommands records must follow the command and argument tables");

// The field names of a record: its arguments' ids (`command` for `live`).
std::vector<std::string_view> field_ids(std::string_view parent, std::string_view command) {
  // The live group has no rows, so its single field takes the fixed id command; take's
  // LiveCommands overload ignores that id.
  if (parent.empty() && command == kGroupCommand) {
    return {"command"};
  }
  std::vector<std::string_view> ids;
  for (const Argument* arg : arguments_of(parent, command)) {
    ids.push_back(arg->id);
  }
  return ids;
}

// ---- Debug texts -------------------------------------------------------------------

std::string value_text(const std::string& v) { return common::text::quoted(v); }
std::string value_text(const std::filesystem::path& v) {
  // A path is converted to text first and then quoted like any other text.
  return common::text::quoted(common::text::path_text(v));
}
std::string value_text(std::uint64_t v) { return std::to_string(v); }
std::string value_text(std::uint32_t v) { return std::to_string(v); }
std::string value_text(bool v) { return v ? "true" : "false"; }
// Nested command variants print through debug_text, so a live record appears inside the Live
// record's text.
std::string value_text(const LiveCommands& v) { return debug_text(v); }
std::string value_text(const Commands& v) { return debug_text(v); }
template <typename X>
std::string value_text(const std::optional<X>& v) {
  // An optional prints as Some(...) around the inner value's text, or as None when empty.
  return v ? "Some(" + value_text(*v) + ")" : std::string("None");
}
// A list prints as [a, b] with each element quoted, or as [] when empty.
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
  // ids[I] names field I; the static_asserts guarantee ids has one entry per field.
  auto fields = record.fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  // A record without fields prints as its variant name alone. Otherwise it prints as Name { id:
  // value, ... }; for example, 'stop --all' prints Stop { id: None, all: true }.
  if constexpr (n == 0) {
    return std::string(variant);
  } else {
    std::string out = std::string(variant) + " { ";
    // The comma fold runs left to right, so the fields appear in index order.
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
  // This text has no "Run with --help" trailer; parse_cli adds it when it wraps an extraction
  // error.
  return {ErrorKind::MissingRequiredArgument,
          fmt::format("the following required argument was not provided: {}", id)};
}

template <typename X>
std::optional<X> first_value(const Matches& matches, std::string_view id) {
  // Returns the first recorded value of id when it holds type X. It returns nullopt when id is
  // absent, has no values, or holds a different alternative.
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
  // A plain field: an absent value becomes a missing-argument error naming the id.
  if (auto value = first_value<X>(matches, id)) {
    out = std::move(*value);
  } else {
    error = missing_required(id);
  }
}

template <typename X>
void take(const Matches& matches, std::string_view id, std::optional<X>& out,
          std::optional<UsageError>&) {
  // An optional field is left empty when absent and never sets an error.
  out = first_value<X>(matches, id);
}

void take(const Matches& matches, std::string_view id, std::vector<std::string>& out,
          std::optional<UsageError>&) {
  // Starts empty, then collects every text value in the order recorded and skips any other
  // alternative. An absent id leaves the list empty.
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
  // The id is not used: the nested live record is built from this Matches' own subcommand entry.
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
  // The tuple is value-initialised, so fields that are skipped after an error hold defaults, but
  // they are never used.
  Tuple values{};
  std::optional<UsageError> error;
  // Fills the fields in index order, each from the id at the same index. Once error is set, the
  // remaining takes are skipped, so the error reported belongs to the first failing field.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((error ? void() : take(matches, ids[I], std::get<I>(values), error)), ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  if (error) {
    return std::unexpected(*error);
  }
  // R is constructed from the fields in tuple order, which needs a constructor taking them in that
  // order.
  return std::make_from_tuple<R>(std::move(values));
}

// The variant of the named command, built from that command's matches.
template <typename Variant, std::size_t N>
std::expected<Variant, UsageError> variant_from_matches(const Matches& matches,
                                                        const std::array<CommandSpec, N>& commands,
                                                        std::string_view parent) {
  // Both checks guard the front() below. Without a chosen subcommand there is no record to build.
  if (matches.subcommand_name.empty() || matches.subcommand.empty()) {
    return std::unexpected(UsageError{ErrorKind::MissingSubcommand,
                                      "a subcommand is required but one was not provided"});
  }
  const std::string& name = matches.subcommand_name;
  const Matches& sub = matches.subcommand.front();
  std::optional<std::expected<Variant, UsageError>> result;
  // Folds over the table. The first entry whose name equals the chosen name builds alternative I,
  // and once result is set the later entries are skipped. Aliases need no lookup here because
  // nested() records the primary name even when an alias was typed.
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
  // Reached only when the name is not in this table.
  if (!result) {
    return std::unexpected(UsageError{ErrorKind::InvalidSubcommand,
                                      fmt::format("the subcommand '{}' wasn't recognized", name)});
  }
  return std::move(*result);
}

// ---- Names and words in help and messages -----------------------------------------

std::string upper_name(std::string_view id) {
  std::string out(id);
  // Used for value placeholders in help and messages; for example, session_id becomes SESSION_ID.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string long_name(std::string_view id) {
  // For example, reply_to becomes --reply-to. option_named compares typed words against this form.
  std::string out = "--" + std::string(id);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// How usage and messages name an argument: <X>, [X], [X]..., --name <X>, --name.
std::string usage_label(const Argument& arg) {
  // For example, send's target shows as <TARGET>, setup's mode as [MODE], new-alarm's message as
  // [MESSAGE]..., poll's timeout as --timeout <TIMEOUT> and poll's once as --once.
  const std::string value = upper_name(arg.id);
  switch (arg.form) {
    case Form::Required:
      return "<" + value + ">";
    case Form::Optional:
    case Form::Defaulted:
      return "[" + value + "]";
    case Form::List:
      return "[" + value + "]...";
    case Form::Option:
      return long_name(arg.id) + " <" + value + ">";
    case Form::Switch:
      return long_name(arg.id);
  }
  return value;
}

// A word as a message shows it: in single quotes, or in the quoted form of a
// text where that form differs (bytes that are not UTF-8, control and other
// invisible characters), so that a message is valid UTF-8 and never drives the
// terminal.
std::string shown(std::string_view word) {
  const std::string quoted = common::text::quoted(word);
  // If quoting only added one character at each end and left the word's bytes unchanged, the word
  // is plain and gets single quotes. Otherwise the escaped quoted form is used as it stands.
  if (quoted.size() == word.size() + 2 && std::string_view(quoted).substr(1, word.size()) == word) {
    return fmt::format("'{}'", word);
  }
  return quoted;
}

UsageError usage_error(ErrorKind kind, std::string_view what) {
  // Appends the help hint and a final newline. Help and version outcomes are built without this
  // wrapper.
  return {kind, fmt::format("{}\nRun with --help for more information.\n", what)};
}

// ---- Help ------------------------------------------------------------------------

using CommandPath = std::vector<const Command*>;  // the root, then each command chosen

// The parser's own `help` command of a command with subcommands.
const Command& help_command() {
  // A function-local static, so every call returns the same object. Parse relies on this when it
  // compares a found subcommand with &help_command().
  static const Command help{.name = kHelpCommand,
                            .about = "Print this message or the help of the given subcommand(s)",
                            .arguments = {{"command", Form::List, ValueType::Text}}};
  return help;
}

// The subcommand that a word names by its name or alias, the parser's `help` included.
const Command* subcommand_named(const Command& command, std::string_view word) {
  if (command.subcommands.empty()) {
    return nullptr;
  }
  // help is matched before the command list, so it wins over any command of the same name.
  if (word == kHelpCommand) {
    return &help_command();
  }
  for (const Command& sub : command.subcommands) {
    // The non-empty check stops an empty word from selecting a command that has no alias.
    if (sub.name == word || (!sub.alias.empty() && sub.alias == word)) {
      return &sub;
    }
  }
  return nullptr;
}

// Descriptions start at this column. A row label reaching it pushes the description onto its own
// line.
constexpr std::size_t kHelpColumn = 30;

void add_help_row(std::string& out, std::string_view label, std::string_view description) {
  std::string row = fmt::format("  {}", label);
  if (!description.empty()) {
    // For example, "  --pulse-interval <PULSE_INTERVAL>" is 35 characters, so its description
    // starts on the next line after 30 spaces. "  <ID>" is 6 characters and is padded with 24
    // spaces.
    row += row.size() >= kHelpColumn ? "\n" + std::string(kHelpColumn, ' ')
                                     : std::string(kHelpColumn - row.size(), ' ');
    row += description;
  }
  out += row + "\n";
}

// An argument's help text, then its default unless the text already names it.
std::string described(const Argument& arg) {
  std::string out(arg.help);
  // For example, poll's timeout help already says "(default: 500)", so nothing is added. setup's
  // mode has no help and gets "[default: listen]" with no leading space.
  if (!arg.default_value.empty() &&
      out.find(fmt::format("(default: {})", arg.default_value)) == std::string::npos) {
    out += fmt::format("{}[default: {}]", out.empty() ? "" : " ", arg.default_value);
  }
  return out;
}

// The help of the last command of the path.
std::string help_text(const CommandPath& path) {
  const Command& command = *path.back();
  std::string names;
  // The usage line names the whole path, for example "vrel live fork".
  for (const Command* step : path) {
    names += (names.empty() ? "" : " ") + std::string(step->name);
  }
  std::vector<const Argument*> positionals;
  std::vector<const Argument*> options;
  for (const Argument& arg : command.arguments) {
    (is_positional(arg.form) ? positionals : options).push_back(&arg);
  }

  // [OPTIONS] always appears, because -h,--help is offered for every command.
  std::string out = fmt::format("{}\nUsage: {} [OPTIONS]", command.about, names);
  for (const Argument* arg : positionals) {
    out += " " + usage_label(*arg);
  }
  // [SUBCOMMAND] follows the positionals only for a command that has subcommands.
  out += command.subcommands.empty() ? "\n" : " [SUBCOMMAND]\n";
  if (!positionals.empty()) {
    out += "\nPositionals:\n";
    for (const Argument* arg : positionals) {
      add_help_row(out, usage_label(*arg), described(*arg));
    }
  }
  out += "\nOptions:\n";
  add_help_row(out, "-h,--help", "Print help");
  // Only the root has a version, so only its help lists -V,--version.
  if (!command.version.empty()) {
    add_help_row(out, "-V,--version", "Print version");
  }
  for (const Argument* arg : options) {
    // An argument with a short name shows both names, for example "-m,--message <MESSAGE>" for
    // live signoff.
    const std::string label = arg->short_name != 0
                                  ? fmt::format("-{},{}", arg->short_name, usage_label(*arg))
                                  : usage_label(*arg);
    add_help_row(out, label, described(*arg));
  }
  if (!command.subcommands.empty()) {
    out += "\nSubcommands:\n";
    for (const Command& sub : command.subcommands) {
      if (sub.listing == Listing::Listed) {
        add_help_row(out, sub.name, sub.about);
      }
    }
    // The parser's own help command is always listed last.
    add_help_row(out, help_command().name, help_command().about);
  }
  return out + "\n";
}

// What `help` followed by command names asks for: the help of the command
// they name, from the command that `help` belongs to; -h/--help ends the names.
UsageError requested_help(CommandPath path, std::span<const std::string> names) {
  // Walks the names downward from the command that owns help, one level per name. For example,
  // "vrel help live fork" gives the help of vrel live fork. A name below a command with no
  // subcommands, or any unknown name, gives an InvalidSubcommand error.
  for (const std::string& name : names) {
    if (name == "-h" || name == "--help") {
      break;
    }
    const Command* sub = subcommand_named(*path.back(), name);
    if (sub == nullptr) {
      return usage_error(ErrorKind::InvalidSubcommand,
                         fmt::format("unrecognized subcommand {}", shown(name)));
    }
    path.push_back(sub);
  }
  // The help text travels as an error of kind DisplayHelp.
  return {ErrorKind::DisplayHelp, help_text(path)};
}

// ---- The parser --------------------------------------------------------------------

template <typename N>
std::expected<MatchValue, std::string> decimal_number(const std::string& text) {
  // The word must be one or more ASCII digits and nothing else; leading zeros are accepted, so
  // "007" is 7.
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    N value = 0;
    const char* end = text.data() + text.size();
    auto [at, code] = std::from_chars(text.data(), end, value, 10);
    // from_chars refuses values above N's maximum. For example, "4294967296" for a U32 field gives
    // "expected a decimal number from 0 to 4294967295".
    if (code == std::errc() && at == end) {
      return value;
    }
  }
  return std::unexpected(
      fmt::format("expected a decimal number from 0 to {}", std::numeric_limits<N>::max()));
}

// The value of a word for an argument, or why it is refused. Texts are Unicode;
// a path is kept as typed, whatever its bytes.
std::expected<MatchValue, std::string> value_of(const Argument& arg, const std::string& text) {
  // Numbers and paths skip the UTF-8 check. Text words, and the Truth case, must be valid UTF-8.
  switch (arg.type) {
    case ValueType::U64:
      return decimal_number<std::uint64_t>(text);
    case ValueType::U32:
      return decimal_number<std::uint32_t>(text);
    case ValueType::Path:
      return std::filesystem::path(text);
    case ValueType::Text:
    case ValueType::Truth:
      break;
  }
  if (!common::text::is_valid_utf8(text)) {
    return std::unexpected(std::string("invalid UTF-8"));
  }
  return text;
}

// A lone "-" is not an option word, so it passes through as a positional or as a value.
bool is_option_word(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

const Argument* option_named(const Command& command, std::string_view name) {
  for (const Argument& arg : command.arguments) {
    // Matches the --long form, with underscores shown as dashes, or a two-character -x short name.
    // Positional arguments never match an option word.
    if (!is_positional(arg.form) &&
        (name == long_name(arg.id) ||
         (arg.short_name != 0 && name.size() == 2 && name[1] == arg.short_name))) {
      return &arg;
    }
  }
  return nullptr;
}

// One walk over the words. Where a command name belongs, a word selects a
// subcommand; otherwise a word that begins with "-" is an option, unless it
// comes after "--" or after the first word of a list, and any other word is the
// next positional. A refusal is kept (the first in word order) and the walk
// goes on, so that a help or version switch later on the line still wins.
class Parse {
 public:
  // matches_ starts with one entry for the root, and each chosen subcommand pushes another, so
  // matches_ and path_ always have the same length.
  explicit Parse(const Command& root) : path_{&root}, matches_(1) {}

  std::expected<Matches, UsageError> run(std::span<const std::string> words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      // Options stop being read after "--", or once a list positional has taken a word; from then
      // on, words go to positionals.
      const bool options_read = !options_ended_ && !list_started_;
      // "--" ends options only under a command without subcommands. Where a command name is
      // expected, "--" falls through to subcommand lookup and is refused as unrecognized.
      if (command().subcommands.empty() && options_read && word == "--") {
        options_ended_ = true;
      } else if (options_read && word != "--" && is_option_word(word)) {
        // option may move i past a separate value word. A returned outcome (help or version) ends
        // the walk at once, even when a refusal is already kept.
        if (auto outcome = option(words, i)) {
          return std::unexpected(std::move(*outcome));
        }
      } else if (command().subcommands.empty()) {
        positional(word);
      } else if (const Command* sub = subcommand_named(command(), word); sub == nullptr) {
        // This refusal stops the walk immediately, so a later --help is never read. Because refuse
        // keeps the first refusal, "vrel --bogus nosuch" reports the unknown option, not the
        // subcommand.
        refuse(ErrorKind::InvalidSubcommand,
               fmt::format("unrecognized subcommand {}", shown(word)));
        return std::unexpected(*refusal_);
      } else if (sub == &help_command()) {
        // help takes every remaining word as command names. For example, "vrel live help fork"
        // gives the help of vrel live fork.
        return std::unexpected(requested_help(path_, words.subspan(i + 1)));
      } else {
        // Entering a subcommand restarts positional counting. Option words after this point are
        // looked up on the subcommand only, not on its parent.
        path_.push_back(sub);
        matches_.emplace_back();
        next_positional_ = 0;
      }
    }
    if (refusal_) {
      return std::unexpected(*refusal_);
    }
    // The words ran out where a command name was due, for example plain "vrel live", so that
    // command's help is returned.
    if (!command().subcommands.empty()) {
      return std::unexpected(UsageError{ErrorKind::DisplayHelp, help_text(path_)});
    }
    std::string missing;
    const auto positionals = positionals_of(command());
    // Only required positionals after the last one filled are reported, all in one message. For
    // example, "vrel send" gives "...were not provided: <TARGET>".
    for (std::size_t k = next_positional_; k < positionals.size(); ++k) {
      if (positionals[k]->form == Form::Required) {
        missing += (missing.empty() ? "" : " ") + usage_label(*positionals[k]);
      }
    }
    if (!missing.empty()) {
      return std::unexpected(usage_error(
          ErrorKind::MissingRequiredArgument,
          fmt::format("the following required arguments were not provided: {}", missing)));
    }
    return nested();
  }

 private:
  const Command& command() const { return *path_.back(); }

  static std::vector<const Argument*> positionals_of(const Command& command) {
    std::vector<const Argument*> out;
    for (const Argument& arg : command.arguments) {
      if (is_positional(arg.form)) {
        out.push_back(&arg);
      }
    }
    return out;
  }

  void refuse(ErrorKind kind, std::string_view what) {
    // Keeps only the first refusal in word order; later ones are dropped.
    if (!refusal_) {
      refusal_ = usage_error(kind, what);
    }
  }

  void take(const Argument& arg, const std::string& text) {
    auto value = value_of(arg, text);
    if (!value) {
      refuse(ErrorKind::InvalidValue, fmt::format("invalid value {} for '{}': {}", shown(text),
                                                  usage_label(arg), value.error()));
      return;
    }
    // Each value is appended under the argument's id in the matches of the command reached so far.
    matches_.back().values[std::string(arg.id)].push_back(std::move(*value));
  }

  bool given(const Argument& arg) const { return matches_.back().values.contains(arg.id); }

  void positional(const std::string& word) {
    const auto positionals = positionals_of(command());
    // Words past the last positional are refused. A List never advances next_positional_, so it
    // takes every later word.
    if (next_positional_ >= positionals.size()) {
      refuse(ErrorKind::UnknownArgument, fmt::format("unexpected argument {} found", shown(word)));
      return;
    }
    const Argument& arg = *positionals[next_positional_];
    if (arg.form == Form::List) {
      // This also turns off option reading. For example, in "vrel new-alarm a +1h msg --x", the
      // words msg and --x both go into message.
      list_started_ = true;
    } else {
      ++next_positional_;
    }
    take(arg, word);
  }

  // The option word at words[i] (and its value, the next word where it has
  // none attached). Returns the help or version outcome where it asks for one.
  std::optional<UsageError> option(std::span<const std::string> words, std::size_t& i) {
    const std::string& word = words[i];
    const bool is_long = word.starts_with("--");
    // A long option splits at the first "=", as in --timeout=800. A short option splits after two
    // characters, so "-mhello" gives -m with the value hello, and "-m" alone has no attached
    // value.
    const std::size_t cut = is_long ? word.find('=') : 2;
    const std::string_view name = std::string_view(word).substr(0, cut);
    std::optional<std::string> attached;
    if (cut < word.size()) {
      attached = word.substr(is_long ? cut + 1 : cut);
    }
    const bool help = name == "-h" || name == "--help";
    // Only the root has a version, so -V is an unknown option anywhere else.
    const bool version = !command().version.empty() && (name == "-V" || name == "--version");
    const Argument* arg = help || version ? nullptr : option_named(command(), name);
    if (!help && !version && arg == nullptr) {
      refuse(ErrorKind::UnknownArgument, fmt::format("unknown option {}", shown(word)));
      return std::nullopt;
    }
    // A value attached to help, version or a switch is refused. In short form, such as -hx, it is
    // reported as an unknown option instead.
    if (attached && (arg == nullptr || arg->form == Form::Switch)) {
      if (is_long) {
        refuse(ErrorKind::InvalidValue,
               fmt::format("unexpected value {} for '{}' found; no more were expected",
                           shown(*attached), name));
      } else {
        refuse(ErrorKind::UnknownArgument, fmt::format("unknown option {}", shown(word)));
      }
      return std::nullopt;
    }
    // Help and version are returned rather than refused, so the walk ends with them.
    if (help) {
      return UsageError{ErrorKind::DisplayHelp, help_text(path_)};
    }
    if (version) {
      return UsageError{ErrorKind::DisplayVersion, std::string(command().version)};
    }
    if (arg->form == Form::Switch) {
      // A switch may be given only once.
      if (given(*arg)) {
        refuse(ErrorKind::WrongNumberOfValues,
               fmt::format("the argument '{}' cannot be used more than once", usage_label(*arg)));
      } else {
        matches_.back().values[std::string(arg->id)].emplace_back(true);
      }
      return std::nullopt;
    }
    // The next word becomes the value unless it looks like an option. For example, "--timeout -5"
    // leaves the value missing, and -5 is then read as an option.
    if (!attached && i + 1 < words.size() && !is_option_word(words[i + 1])) {
      attached = words[++i];
    }
    if (!attached) {
      refuse(ErrorKind::WrongNumberOfValues,
             fmt::format("a value is required for '{}' but none was supplied", usage_label(*arg)));
    } else if (given(*arg)) {
      refuse(ErrorKind::WrongNumberOfValues,
             fmt::format("the argument '{}' cannot be used more than once", usage_label(*arg)));
    } else {
      take(*arg, *attached);
    }
    return std::nullopt;
  }

  // The matches of the root, each chosen command's nested in its parent's,
  // with defaults filled in and every absent switch false.
  Matches nested() {
    // For every command on the path, an absent switch becomes false and an absent argument with a
    // default gets that default. The default goes through value_of, so "500" becomes the number
    // 500.
    for (std::size_t k = 0; k < path_.size(); ++k) {
      for (const Argument& arg : path_[k]->arguments) {
        if (matches_[k].values.contains(arg.id)) {
          continue;
        }
        if (arg.form == Form::Switch) {
          matches_[k].values[std::string(arg.id)].emplace_back(false);
        } else if (!arg.default_value.empty()) {
          matches_[k].values[std::string(arg.id)].push_back(
              *value_of(arg, std::string(arg.default_value)));
        }
      }
    }
    // Folds inward from the last command: each Matches moves into its parent's subcommand list
    // under the command's primary name, so the root ends up holding the whole chain.
    for (std::size_t k = path_.size() - 1; k > 0; --k) {
      matches_[k - 1].subcommand_name = std::string(path_[k]->name);
      matches_[k - 1].subcommand.push_back(std::move(matches_[k]));
    }
    return std::move(matches_.front());
  }

  // The root first, then each chosen subcommand; it is never empty, so command() always has a
  // command to return.
  CommandPath path_;
  std::vector<Matches> matches_;     // one per command of the path
  // Counts only the positionals that have been filled; a List keeps it pointing at itself.
  std::size_t next_positional_ = 0;  // of the last command
  bool list_started_ = false;        // every later word belongs to the list
  bool options_ended_ = false;       // after "--", every later word is a positional
  std::optional<UsageError> refusal_;
};

// ---- The tree ------------------------------------------------------------------------

template <std::size_t N>
void add_commands(Command& parent, const std::array<CommandSpec, N>& commands,
                  std::string_view parent_name) {
  // Copies each table entry into a Command under parent, with its argument rows and an ArgGroup
  // named after its variant that lists the argument ids. A command without arguments gets no
  // group, except the live group, which also receives the live subcommands through
  // add_live_commands.
  for (const CommandSpec& spec : commands) {
    Command& command = parent.subcommands.emplace_back(Command{
        .name = spec.name, .about = spec.about, .alias = spec.alias, .listing = spec.listing});
    ArgGroup group{.name = spec.variant};
    for (const Argument* arg : arguments_of(parent_name, spec.name)) {
      command.arguments.push_back(*arg);
      group.members.push_back(arg->id);
    }
    const bool is_group = parent_name.empty() && spec.name == kGroupCommand;
    if (!command.arguments.empty() || is_group) {
      command.groups.push_back(std::move(group));
    }
    if (is_group) {
      add_live_commands(command);
    }
  }
}
}  // namespace

// Names each ErrorKind as its enumerator is spelled; the final return covers values outside the
// enum.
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
  // Live records print with the live table and the live argument ids.
  return variant_text(command, kLiveCommands, kGroupCommand);
}

std::string debug_text(const Commands& command) { return variant_text(command, kTopCommands, ""); }

std::string debug_text(const Cli& cli) {
  return "Cli { command: " + value_text(cli.command) + " }";
}

// Only the root gets a version, so -V and --version are recognized at the top level alone.
void configure_cli(Command& root) {
  root.name = "vrel";
  root.about = kAbout;
  root.version = kVersion;
  root.groups.push_back(ArgGroup{.name = "Cli"});
}

void add_top_commands(Command& root) { add_commands(root, kTopCommands, ""); }

void add_live_commands(Command& live) { add_commands(live, kLiveCommands, kGroupCommand); }

// Builds the tree fresh on each call; parse_cli calls it once per parse.
Command build_cli_command() {
  Command root;
  configure_cli(root);
  add_top_commands(root);
  return root;
}

bool is_top_command(std::string_view name) {
  // Matches primary names only; aliases are not checked.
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
  // When no top-level command was chosen, cli.command keeps its default and no error results.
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
  const Command tree = build_cli_command();
  // arguments[0] is the program name and is skipped. With nothing after it, the root help comes
  // back as DisplayHelp.
  if (arguments.size() <= 1) {
    return std::unexpected(UsageError{ErrorKind::DisplayHelp, help_text({&tree})});
  }
  // Parse borrows tree only for the length of this call.
  auto matches = Parse(tree).run(std::span(arguments).subspan(1));
  if (!matches) {
    return std::unexpected(std::move(matches.error()));
  }
  auto cli = cli_from_matches(*matches);
  if (!cli) {
    // Extraction errors get usage_error's hint here. Errors from the walk already carry their
    // final text and are passed on unchanged.
    return std::unexpected(usage_error(cli.error().kind, cli.error().message));
  }
  return cli;
}

}  // namespace cli
