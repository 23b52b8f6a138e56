#include "live/context.hpp"

#include <fmt/format.h>

#include <ctime>
#include <system_error>
#include <vector>

#include "common/deliver.hpp"
#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"
#include "platform/clock.hpp"
#include "platform/error.hpp"
#include "platform/files.hpp"

namespace live::context {

namespace {

constexpr std::string_view kPulseLogHeading = "## Pulse Log (gen";
constexpr std::string_view kMissingGitWarning =
    "WARNING: git is not installed. Psyche context is being saved but has no version history. "
    "Install git for full audit trail.";

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The local time as "%Y-%m-%dT%H:%M:%S" and its "+HH:MM" offset.
std::string local_iso_now() {
  const auto local = platform::clock::local_time(common::time::unix_now());
  if (!local) {
    return "1970-01-01T00:00:00+00:00";
  }
  char buffer[64];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local->fields);
  return std::string(buffer, n) + common::time::utc_offset_text(local->utc_offset);
}

// Lines as a line-by-line reader counts them: a final line without its line
// feed counts, nothing after the last line feed does.
std::size_t count_lines(std::string_view text) {
  std::size_t lines = 0;
  for (char c : text) {
    lines += c == '\n' ? 1 : 0;
  }
  if (!text.empty() && text.back() != '\n') {
    ++lines;
  }
  return lines;
}

platform::child::Command git_in(const fs::path& dir, std::vector<std::string> args) {
  auto command = git_command();
  command.working_dir = dir;
  command.args = std::move(args);
  return command;
}

// A git step whose output and exit status do not matter.
void run_git(const fs::path& dir, std::vector<std::string> args) {
  (void)platform::child::run(git_in(dir, std::move(args)));
}

// The standard output of a git step; nothing when it could not be started.
std::optional<std::string> git_output(const fs::path& dir, std::vector<std::string> args) {
  auto command = git_in(dir, std::move(args));
  command.stdout_mode = platform::child::Output::Capture;
  auto finished = platform::child::run(command);
  if (!finished) {
    return std::nullopt;
  }
  return common::text::to_valid_utf8(finished->stdout_bytes);
}

bool git_present() {
  auto probe = git_command();
  probe.args = {"--version"};
  auto finished = platform::child::run(probe);
  return finished && finished->success();
}

void warn_missing_git(std::string_view id) {
  if (!path_exists(common::vrelery::ready_file(id))) {
    return;
  }
  common::deliver::deliver_from(id, fmt::format("{}-psyche", id), kMissingGitWarning);
}

}  // namespace

fs::path context_dir() { return common::vrelery::psyche_dir(); }

fs::path psyche_status_path(std::string_view id) {
  return common::vrelery::status_dir() / fmt::format("{}.json", id);
}

std::string strip_pulse_log(std::string_view text) {
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    if (text.substr(line_start).starts_with(kPulseLogHeading)) {
      std::string kept(common::text::trim_end(text.substr(0, line_start)));
      kept += '\n';
      return kept;
    }
    const auto newline = text.find('\n', line_start);
    if (newline == std::string_view::npos) {
      break;
    }
    line_start = newline + 1;
  }
  return std::string(text);
}

std::optional<std::string> load_psyche_context(std::string_view id) {
  if (!common::id_validate::is_plain_component(id)) {
    return std::nullopt;
  }
  const fs::path dir = context_dir();
  std::string context;
  bool found = false;
  if (auto memformat = platform::files::read_text(dir / fmt::format("{}-memformat.xml", id))) {
    context += "<memformat>\n";
    context += *memformat;
    context += "</memformat>\n\n";
    found = true;
  }
  if (auto md = platform::files::read_text(dir / fmt::format("{}.md", id))) {
    context += *md;
    found = true;
  }
  if (!found) {
    return std::nullopt;
  }
  return context;
}

std::optional<std::string> load_psyche_context_stripped(std::string_view id) {
  auto context = load_psyche_context(id);
  if (!context) {
    return std::nullopt;
  }
  return strip_pulse_log(*context);
}

std::optional<PsycheStatus> read_psyche_status(std::string_view id) {
  if (!common::id_validate::is_plain_component(id)) {
    return std::nullopt;
  }
  auto text = platform::files::read_text(psyche_status_path(id));
  if (!text) {
    return std::nullopt;
  }
  auto parsed = common::json::parse(*text);
  if (!parsed) {
    return std::nullopt;
  }
  const auto& value = parsed->value;
  const common::json::Json* generation = nullptr;
  const common::json::Json* session_name = nullptr;
  const common::json::Json* last_started = nullptr;
  if (value.is_object()) {
    for (const auto& key : parsed->duplicate_keys) {
      if (key == "generation" || key == "session_name" || key == "last_started") {
        return std::nullopt;
      }
    }
    auto member = [&](const char* name) -> const common::json::Json* {
      auto it = value.find(name);
      return it == value.end() ? nullptr : &*it;
    };
    generation = member("generation");
    session_name = member("session_name");
    last_started = member("last_started");
  } else if (value.is_array() && value.size() == 3) {
    generation = &value[0];
    session_name = &value[1];
    last_started = &value[2];
  } else {
    return std::nullopt;
  }
  if (generation == nullptr || session_name == nullptr || last_started == nullptr) {
    return std::nullopt;
  }
  auto number = common::json::as_u32(*generation);
  if (!number || !session_name->is_string() || !last_started->is_string()) {
    return std::nullopt;
  }
  return PsycheStatus{*number, session_name->get<std::string>(), last_started->get<std::string>()};
}

platform::child::Command git_command() {
  auto command = platform::child::Command::create("git");
  platform::child::hide_console_window(command);
  return command;
}

void git_commit_context(const fs::path& dir, std::string_view id) {
  // The id becomes file names and git arguments: only a valid one goes on.
  if (!common::id_validate::validate_agent_id(id)) {
    return;
  }
  const auto status = read_psyche_status(id);
  const std::uint32_t generation = status ? status->generation : 1;
  if (!git_present()) {
    warn_missing_git(id);
    return;
  }

  const std::string md = fmt::format("{}.md", id);
  const std::string memformat = fmt::format("{}-memformat.xml", id);
  const std::string log = fmt::format("{}.log", id);
  if (!path_exists(dir / ".git")) {
    run_git(dir, {"init"});
  }
  run_git(dir, {"add", "--", md});
  if (path_exists(dir / memformat)) {
    run_git(dir, {"add", "--", memformat});
  }
  if (path_exists(dir / log)) {
    run_git(dir, {"add", "--", log});
  }
  // Anchored at the start of the message, so that the commits of an agent
  // whose id merely ends in this one are not counted; --basic-regexp keeps
  // the anchor a regular expression whatever grep.patternType the user sets.
  const auto earlier = git_output(dir, {"log", "--oneline", "--basic-regexp",
                                        fmt::format("--grep=^{} g{} #", id, generation), "--"});
  const std::size_t sequence = (earlier ? count_lines(*earlier) : 0) + 1;
  run_git(dir, {"commit", "--allow-empty-message", "-m",
                fmt::format("{} g{} #{}", id, generation, sequence)});

  const std::string tag = fmt::format("{}-gen-{}", id, generation);
  const auto listed = git_output(dir, {"tag", "-l", "--", tag});
  if (!listed || common::text::trim(*listed).empty()) {
    run_git(dir, {"tag", "--", tag});
  }
}

std::string debug_text(const AmendSignoffOutcome& outcome) {
  return fmt::format("AmendSignoffOutcome {{ amended: {} }}", outcome.amended);
}

std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view id,
                                                                     std::string_view note) {
  const std::string_view trimmed = common::text::trim(note);
  if (trimmed.empty()) {
    return std::unexpected(std::string("empty amendment body"));
  }
  if (auto valid = common::id_validate::validate_agent_id(id); !valid) {
    return std::unexpected(valid.error().display());
  }
  const fs::path dir = context_dir();
  const fs::path target = dir / fmt::format("{}.md", id);
  if (!path_exists(target)) {
    return std::unexpected(
        fmt::format("NO-CONTEXT:{} (nothing to amend \u2014 no stored context)", id));
  }
  auto old_content = platform::files::read_text(target);
  if (!old_content) {
    return std::unexpected(fmt::format("failed to read context file: {}", old_content.error().os_text()));
  }
  std::string content(common::text::trim_end(*old_content));
  content += "\n\n## Post-Signoff Amendment (";
  content += local_iso_now();
  content += ")\n";
  content += trimmed;
  content += "\n";
  // In place, not through a temporary sibling.
  if (auto written = platform::files::write(target, content); !written) {
    return std::unexpected(fmt::format("failed to write amended context: {}", written.error().os_text()));
  }
  common::vrelery::bump_commune_cursor(id);
  git_commit_context(dir, id);
  return AmendSignoffOutcome{true};
}

}  // namespace live::context
