// parse_command_line: the command's options, help, version and error texts, with no side effects.
#pragma once

#include "cli/args.hpp"

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kestrin {

// A command line that ends the process instead of running: what to write, where, and the status.
struct ParseExit {
  enum class Stream { out, err };
  int status = 0;
  Stream stream = Stream::out;
  std::string text;

  bool operator==(const ParseExit&) const = default;
};

// Whether help (standard output) and errors (standard error) are written with escape sequences.
struct Colour {
  bool out = false;
  bool err = false;
};

// Which of the two streams are terminals: there the user's words in help and errors have their
// control characters shown as "?".
struct Terminals {
  bool out = false;
  bool err = false;
};

// Reads the process's argument words (`words[0]` is the path the program was started under) from
// left to right. Returns the parsed Args, or the help or version (status 0, standard output) or the
// error for the first problem met (status 2, standard error).
std::variant<Args, ParseExit> parse_command_line(std::span<const std::string_view> words, Colour colour,
                                                 Terminals terminals = {});

}  // namespace kestrin
