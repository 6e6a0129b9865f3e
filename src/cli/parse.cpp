#include "cli/parse.hpp"

#include "cli/colour.hpp"
#include "cli/command_line.hpp"
#include "sys/output.hpp"

#include <unistd.h>

#include <vector>

namespace kestrin {

std::expected<Args, int> parse_args(int argc, char** argv) {
  const std::vector<std::string_view> words(argv, argv + argc);
  const ColourEnv env = colour_env_from_process();
  const Terminals terminals{.out = ::isatty(STDOUT_FILENO) == 1, .err = ::isatty(STDERR_FILENO) == 1};
  const Colour colour{.out = colour_wanted(env, terminals.out), .err = colour_wanted(env, terminals.err)};
  auto outcome = parse_command_line(words, colour, terminals);
  if (auto* args = std::get_if<Args>(&outcome)) {
    return std::move(*args);
  }
  const ParseExit& exit = std::get<ParseExit>(outcome);
  // Help, version and errors are written once; a failure to write them leaves the status as it is.
  sys::write_all(exit.stream == ParseExit::Stream::out ? STDOUT_FILENO : STDERR_FILENO, exit.text);
  return std::unexpected(exit.status);
}

}  // namespace kestrin
