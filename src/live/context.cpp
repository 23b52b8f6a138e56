#include "live/context.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/deliver.hpp"
#include "common/id_validate.hpp"
#include "common/json.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/vrelery.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/replace.hpp"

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

// The longest wait for the lock below. The lock is held for one commit
// sequence, well under a second; past this something holds it that will not
// let go soon, and the commit is skipped.
constexpr std::chrono::seconds kGitLockWait{20};

// The system's own hold on the git work of a context directory for one whole
// commit sequence: an exclusive flock of the directory itself. Every git run
// of the sequence inherits the descriptor, so a run that outlives its killed
// caller holds the lock until it ends. Not held when the directory cannot be
// locked (a file system without locks): the sequence then runs unguarded;
// nor when another holder kept it past the wait: the sequence is skipped.
class GitLock {
 public:
  explicit GitLock(const fs::path& dir) {
    auto fd = platform::file_lock::lock_directory(dir, std::chrono::steady_clock::now() + kGitLockWait);
    if (fd) {
      fd_ = std::move(*fd);
    } else {
      timed_out_ = fd.error().os_error == ETIMEDOUT;
    }
  }
  bool held() const { return fd_.valid(); }
  bool timed_out() const { return timed_out_; }
  int fd() const { return fd_.get(); }

 private:
  platform::Fd fd_;
  bool timed_out_ = false;
};

// Git's repository-local variables, as `git rev-parse --local-env-vars`
// prints them (git 2.39), less GIT_CONFIG_COUNT and GIT_CONFIG_PARAMETERS.
// Set in the environment of a git hook or of a command run by git, these
// would point the system's runs at the user's repository, its index or its
// object store. The two left in carry the user's own settings (the pairs
// GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n>, the -c options of an enclosing git
// command), no repository: git keeps them too when it runs a submodule.
constexpr std::string_view kGitLocalVariables[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

// Set for every run of the sequence, so that nothing git starts outlives the
// run holding the inherited lock: an automatic gc or maintenance runs in the
// foreground, no hook runs (the user's hooks are for the user's own
// repositories; one could leave a daemon behind), and no file-system monitor
// is asked (its client may start a server that stays). Git reads its -c
// options after the settings given through the environment, so these win.
constexpr std::string_view kGitRunSettings[] = {
    "-c", "gc.autoDetach=false",      "-c", "maintenance.autoDetach=false",
    "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
};

// Git runs on the repository of one context directory. Each names that
// directory's .git and work tree, so git never searches above it for a
// repository (a state root inside a home directory kept in git).
class Repo {
 public:
  Repo(const fs::path& dir, const GitLock& lock) : dir_(dir), lock_(lock) {}

  // A git step whose output does not matter: whether it exited with success.
  bool run(std::vector<std::string> args) const {
    auto finished = platform::child::run(command(std::move(args)));
    return finished && finished->success();
  }

  // A git step whose refusal is told: success, or what git wrote on standard
  // error (nothing when it could not be started).
  std::expected<void, std::string> attempt(std::vector<std::string> args) const {
    auto command = this->command(std::move(args));
    command.stderr_mode = platform::child::Output::Capture;
    auto finished = platform::child::run(command);
    if (!finished) {
      return std::unexpected(std::string());
    }
    if (!finished->success()) {
      return std::unexpected(std::move(finished->stderr_bytes));
    }
    return {};
  }

  // The standard output of a git step; nothing when it could not be started.
  std::optional<std::string> output(std::vector<std::string> args) const {
    auto command = this->command(std::move(args));
    command.stdout_mode = platform::child::Output::Capture;
    auto finished = platform::child::run(command);
    if (!finished) {
      return std::nullopt;
    }
    return common::text::to_valid_utf8(finished->stdout_bytes);
  }

  // Lock files under .git (objects aside) are git's own, each left by a run
  // killed part-way once the system's lock is held: no git run of the system
  // works here, and git would refuse every later step while they stay.
  void remove_stale_locks() const {
    if (!lock_.held()) {
      return;
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(dir_ / ".git", ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() == 0 && it->path().filename() == "objects") {
        it.disable_recursion_pending();
      } else if (it->path().extension() == ".lock" && it->is_regular_file(ec)) {
        fs::remove(it->path(), ec);
        ec.clear();
      }
    }
  }

  // A .git that git does not take as a repository (missing, empty, or left
  // by an init cut short) is initialised again; what history it holds stays.
  void ensure_repository() const {
    if (!run({"rev-parse", "--git-dir"})) {
      run({"init"});
    }
  }

 private:
  platform::child::Command command(std::vector<std::string> args) const {
    auto command = git_command();
    command.working_dir = dir_;
    command.args.assign(std::begin(kGitRunSettings), std::end(kGitRunSettings));
    command.args.insert(command.args.end(), {"--git-dir=.git", "--work-tree=."});
    command.args.insert(command.args.end(), std::make_move_iterator(args.begin()),
                        std::make_move_iterator(args.end()));
    if (lock_.held()) {
      command.inherited_fds.push_back(lock_.fd());
    }
    return command;
  }

  const fs::path& dir_;
  const GitLock& lock_;
};

bool git_present() {
  auto probe = git_command();
  probe.args = {"--version"};
  auto finished = platform::child::run(probe);
  return finished && finished->success();
}

std::string no_context(std::string_view id) {
  return fmt::format("NO-CONTEXT:{} (nothing to amend \u2014 no stored context)", id);
}

void warn_missing_git(std::string_view id) {
  if (!path_exists(common::vrelery::ready_file(id))) {
    return;
  }
  common::deliver::deliver_from(id, fmt::format("{}-psyche", id), kMissingGitWarning);
}

}  // namespace

namespace {

// A context file may be a link of the user's to a file kept elsewhere.
platform::IoResult<std::string> read_context_file(const fs::path& path) {
  return platform::files::read_regular_text(path, kContextMaxBytes,
                                            platform::files::FinalLink::Follow);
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
  if (auto memformat = read_context_file(dir / fmt::format("{}-memformat.xml", id))) {
    context += "<memformat>\n";
    context += *memformat;
    context += "</memformat>\n\n";
    found = true;
  }
  if (auto md = read_context_file(dir / fmt::format("{}.md", id))) {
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
  auto text = platform::files::read_regular_text(psyche_status_path(id), kStatusMaxBytes,
                                                 platform::files::FinalLink::Follow);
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
  command.removed_env.assign(std::begin(kGitLocalVariables), std::end(kGitLocalVariables));
  return command;
}

namespace {

std::uint32_t generation_of(std::string_view id) {
  const auto status = read_psyche_status(id);
  return status ? status->generation : 1;
}

// The commit sequence of the agent's files, run under `lock`. Each commit
// takes the agent's own files alone, whatever else a killed run left staged.
// Success when the commit was made, else what git wrote on standard error;
// nothing, after a warning, when git is missing.
std::optional<std::expected<void, std::string>> commit_locked(const fs::path& dir, std::string_view id,
                                                              const GitLock& lock) {
  if (!git_present()) {
    warn_missing_git(id);
    return std::nullopt;
  }
  const std::uint32_t generation = generation_of(id);
  const Repo repo(dir, lock);
  repo.remove_stale_locks();
  repo.ensure_repository();

  std::vector<std::string> files{fmt::format("{}.md", id)};
  for (const auto& companion : {fmt::format("{}-memformat.xml", id), fmt::format("{}.log", id)}) {
    if (path_exists(dir / companion)) {
      files.push_back(companion);
    }
  }
  // Forced: the agent's files are versioned whatever the user's ignore rules
  // (a global "*.log") say.
  for (const auto& file : files) {
    repo.run({"add", "--force", "--", file});
  }
  // Anchored at the start of the message, so that the commits of an agent
  // whose id merely ends in this one are not counted; --basic-regexp keeps
  // the anchor a regular expression whatever grep.patternType the user sets,
  // and --no-show-signature keeps gpg's lines out of the count whatever
  // log.showSignature says.
  const auto earlier = repo.output({"log", "--oneline", "--basic-regexp", "--no-show-signature",
                                    fmt::format("--grep=^{} g{} #", id, generation), "--"});
  const std::size_t sequence = (earlier ? count_lines(*earlier) : 0) + 1;
  std::vector<std::string> commit{"commit", "--allow-empty-message", "-m",
                                  fmt::format("{} g{} #{}", id, generation, sequence), "--"};
  commit.insert(commit.end(), files.begin(), files.end());
  auto committed = repo.attempt(std::move(commit));

  // `git tag` refuses names that begin with '-', which valid ids may; the
  // ref is made directly instead, and only when it does not exist yet.
  const std::string tag = fmt::format("{}-gen-{}", id, generation);
  const auto listed = repo.output({"tag", "-l", "--", tag});
  if (!listed || common::text::trim(*listed).empty()) {
    repo.run({"update-ref", "refs/tags/" + tag, "HEAD", ""});
  }
  return committed;
}

}  // namespace

void git_commit_context(const fs::path& dir, std::string_view id) {
  // The id becomes file names and git arguments: only a valid one goes on.
  if (!common::id_validate::validate_agent_id(id)) {
    return;
  }
  const GitLock lock(dir);
  if (!lock.timed_out()) {
    (void)commit_locked(dir, id, lock);
  }
}

namespace {

// The longest reason quoted from git.
constexpr std::size_t kGitReasonMaxBytes = 200;

// What git said of a refusal, trimmed and cut to kGitReasonMaxBytes between
// code points: its first "fatal:" or "error:" line; else the first line that
// is neither a "warning:" nor a "hint:" (a warning of core.autocrlf's comes
// before the reason); else its first line that is not blank. Empty when it
// said nothing.
std::string git_reason(std::string_view stderr_bytes) {
  const auto quoted = [](std::string_view line) {
    return std::string(common::text::trim_end(common::text::utf8_prefix(line, kGitReasonMaxBytes)));
  };
  const std::string text = common::text::to_valid_utf8(stderr_bytes);
  std::string_view first;  // the first line not blank
  std::string_view plain;  // the first one that is no warning or hint
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view line = common::text::trim(rest.substr(0, newline));
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
    if (line.empty()) continue;
    if (line.starts_with("fatal:") || line.starts_with("error:")) return quoted(line);
    if (first.empty()) first = line;
    if (plain.empty() && !line.starts_with("warning:") && !line.starts_with("hint:")) plain = line;
  }
  return quoted(plain.empty() ? first : plain);
}

// Tells that the amendment is stored uncommitted, with git's reason when it gave one.
void report_uncommitted(std::string_view id, std::string_view reason) {
  platform::console::err(fmt::format("[context] {}.md amended, but git did not commit it{}{}\n", id,
                                     reason.empty() ? "" : ": ", reason));
}

}  // namespace

std::string debug_text(const AmendSignoffOutcome& outcome) {
  return fmt::format("AmendSignoffOutcome {{ amended: {} }}", outcome.amended);
}

namespace {

// Appends the amendment section to `target` under the whole-file writer's
// lock, the new text renamed into place: amendments made at once all stay,
// and a reader, a copy or a kill meets the old or the new whole text.
std::expected<void, std::string> append_amendment(const fs::path& target, std::string_view id,
                                                  std::string_view note) {
  std::optional<std::string> refusal;
  auto replaced = platform::replace::through_sibling(
      target, common::vrelery::atomic_temp_sibling(target),
      [&](platform::replace::Sibling& sibling) -> platform::IoResult<bool> {
        auto old_content = read_context_file(target);
        if (!old_content) {
          refusal = old_content.error().kind == platform::ErrorKind::NotFound
                        ? no_context(id)
                        : fmt::format("failed to read context file: {}", old_content.error().os_text());
          return false;
        }
        std::string content(common::text::trim_end(*old_content));
        content += "\n\n## Post-Signoff Amendment (";
        content += local_iso_now();
        content += ")\n";
        content += note;
        content += "\n";
        VREL_TRY(sibling.write_all(content));
        return true;
      });
  if (refusal) {
    return std::unexpected(std::move(*refusal));
  }
  if (!replaced) {
    return std::unexpected(fmt::format("failed to write amended context: {}", replaced.error().os_text()));
  }
  return {};
}

}  // namespace

std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view id,
                                                                     std::string_view note) {
  // Stored as they are, bytes that are not UTF-8 would leave the context
  // unreadable for good.
  if (auto bad = common::protocol::utf8_error(note)) {
    return std::unexpected(fmt::format("amendment body is not valid UTF-8: {}", *bad));
  }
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
    return std::unexpected(no_context(id));
  }
  // Held from before the write to the end of the commit, so that the commit
  // holds this amendment and no other one of the same agent. When the wait
  // for it runs out, the amendment is stored all the same, uncommitted.
  const GitLock lock(dir);
  if (auto appended = append_amendment(target, id, trimmed); !appended) {
    return std::unexpected(std::move(appended).error());
  }
  common::vrelery::bump_commune_cursor(id);
  if (lock.timed_out()) {
    report_uncommitted(id, "");
  } else if (auto committed = commit_locked(dir, id, lock); committed && !*committed) {
    report_uncommitted(id, git_reason(committed->error()));
  }
  return AmendSignoffOutcome{true};
}

}  // namespace live::context
