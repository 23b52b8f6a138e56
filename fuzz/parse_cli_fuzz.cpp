// The command line: the input cut at NUL bytes is the argument list after the
// program name. A parse ends in a command or in a usage error with a text to
// show, never in an escaped exception.
#include <string>
#include <vector>

#include "cli.hpp"
#include "fuzz_target.hpp"

namespace parse_cli_fuzz {

VREL_FUZZ_TARGET(parse_cli) {
  std::vector<std::string> arguments{"vrel"};
  if (!input.empty()) {
    for (auto& word : fuzz::split_at_nul(input)) {
      arguments.push_back(std::move(word));
    }
  }
  const auto parsed = cli::parse_cli(arguments);
  // A Cli may name no command ("vrel --"): the record allows it.
  if (!parsed) {
    fuzz::expect(!parsed.error().message.empty(), "a usage error without a text");
  }
}

}  // namespace parse_cli_fuzz
