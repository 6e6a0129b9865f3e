// Running the binary under test with one of its output streams on a pseudo-terminal.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::test {

struct TerminalRun {
  int status = -1;        // exit status, or 128 + signal
  std::string terminal;   // what was written to the terminal
  std::string piped;      // what was written to the other stream, a pipe
};

// Why no pseudo-terminal can be opened here (devpts is not mounted on /dev/pts, as in a bare
// chroot), or nothing when one can.
std::optional<std::string> terminal_unusable();

// Runs the binary under test with `args`, standard output (`fd` 1) or standard error (`fd` 2) on a
// pseudo-terminal and the other on a pipe, in the test's environment without the colour variables
// and with `env` on top, started under the name `argv0` (its path when empty). The terminal does
// not turn "\n" into "\r\n", so both texts come back byte for byte.
TerminalRun run_on_terminal(const std::vector<std::string>& args, int fd,
                            const std::vector<std::pair<std::string, std::string>>& env = {},
                            const std::string& argv0 = "");

}  // namespace kestrin::test
