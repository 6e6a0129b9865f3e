/*
 * Turns each matching line of a trace into a TracedCall, splitting its arguments by position and
 * collecting the quoted strings separately. Other lines are skipped.
 */
#include "support/strace_log.hpp"

#include "support/fs.hpp"
#include "support/process.hpp"

#include <regex>

namespace kestrin::test {

std::vector<TracedCall> read_trace(const std::string& path) {
  // Takes an optional pid, the name, the arguments and a decimal result: "12 close(3) = 0" gives
  // "close", "3" and 0. A result such as "?" or "0x7f00" does not match.
  static const std::regex call(R"(^(?:\d+ +)?([a-z0-9_]+)\((.*)\) += (-?\d+)(?: .*)?$)");
  static const std::regex quoted("\"([^\"]*)\"");
  std::vector<TracedCall> calls;
  for (const std::string& line : split_lines(read_file(path))) {
    std::smatch m;
    if (!std::regex_match(line, m, call)) continue;
    TracedCall c{m[1], {}, {}, std::stol(m[3]), line};
    const std::string args = m[2];
    // Using <= gives a call without arguments one empty entry.
    for (std::size_t start = 0; start <= args.size();) {
      std::size_t end = args.find(", ", start);
      if (end == std::string::npos) end = args.size();
      std::string arg = args.substr(start, end - start);
      if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
      c.args.push_back(std::move(arg));
      start = end + 2;
    }
    for (auto it = std::sregex_iterator(args.begin(), args.end(), quoted); it != std::sregex_iterator(); ++it) {
      c.strings.push_back((*it)[1]);
    }
    calls.push_back(std::move(c));
  }
  return calls;
}

}  // namespace kestrin::test
