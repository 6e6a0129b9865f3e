// Reading a trace written by `strace -f -o FILE`: one record per finished call.
#pragma once

#include <string>
#include <vector>

namespace kestrin::test {

// One finished call: its name, its arguments, the quoted strings among them, its result and the
// whole line. Calls that strace split across lines (unfinished, resumed) are left out.
struct TracedCall {
  std::string name;
  // Every argument, split at ", " and with the quotes of a quoted one dropped: right for positions
  // as long as no argument holds ", " itself (the traced paths of the tests do not).
  std::vector<std::string> args;
  // The quoted strings alone, in order, whatever they hold but a quote.
  std::vector<std::string> strings;
  long result = 0;
  std::string line;
};

std::vector<TracedCall> read_trace(const std::string& path);

}  // namespace kestrin::test
