// The command line: the input cut at NUL bytes is the argument list after the
// program name. A parse ends in a command or in a usage error with a text to
// show, never in an escaped exception, and the same words parse alike again.
#include <string>
#include <vector>

#include "cli.hpp"
#include "fuzz_target.hpp"

VREL_FUZZ_TARGET(parse_cli) {
  std::vector<std::string> arguments{"vrel"};
  if (!input.empty()) {
    for (auto& word : fuzz::split_at_nul(input)) {
      arguments.push_back(std::move(word));
    }
  }
  const auto first = cli::parse_cli(arguments);
  if (first) {
    fuzz::expect(first->command.has_value(), "a parse without a command");
  } else {
    fuzz::expect(!first.error().message.empty(), "a usage error without a text");
  }
  const auto second = cli::parse_cli(arguments);
  fuzz::expect(second.has_value() == first.has_value(), "the same words parse otherwise");
  if (first && second) {
    fuzz::expect(cli::debug_text(*first) == cli::debug_text(*second), "the same words parse as another command");
  } else if (!first && !second) {
    fuzz::expect(first.error().kind == second.error().kind && first.error().message == second.error().message,
                 "the same words are refused otherwise");
  }
}
