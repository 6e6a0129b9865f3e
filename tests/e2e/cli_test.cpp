// The command line as the built binary shows it: help, version, errors, colour on terminals and
// pipes, the program name, and what --format and --quiet leave on standard output.
#include "support/fs.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/cli_texts.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrin::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

enum class Terminal { stdout_, stderr_ };

struct TerminalRun {
  int status = -1;
  std::string terminal;  // what was written to the terminal
  std::string piped;     // what was written to the other stream, a pipe
};

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;  // EIO from the terminal once the program has closed its side
    }
  }
}

// Pseudo-terminals need devpts mounted on /dev/pts, which a bare chroot may not have.
bool can_open_terminal() {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return false;
  }
  ::close(master);
  ::close(slave);
  return true;
}

// Runs the binary with one of standard output and standard error on a pseudo-terminal and the
// other on a pipe, in the environment without colour variables plus `env`. The terminal does not
// rewrite "\n" as "\r\n", so both texts come back byte for byte.
TerminalRun run_on_terminal(const std::vector<std::string>& args, Terminal which, const Env& env) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  termios mode{};
  ::tcgetattr(slave, &mode);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &mode);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  std::vector<std::string> words{"dotferry"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    if (name != "NO_COLOR" && name != "CLICOLOR" && name != "CLICOLOR_FORCE" && name != "TERM" && name != "CI") {
      variables.push_back(variable);
    }
  }
  for (const auto& [name, value] : env) {
    variables.push_back(name + "=" + value);
  }
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& variable : variables)
    envp.push_back(variable.data());
  envp.push_back(nullptr);
  const std::string binary = kestrin_binary();

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(slave, which == Terminal::stdout_ ? STDOUT_FILENO : STDERR_FILENO);
    ::dup2(pipe_fds[1], which == Terminal::stdout_ ? STDERR_FILENO : STDOUT_FILENO);
    ::close(master);
    ::close(slave);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(pipe_fds[1]);
  TerminalRun result;
  result.terminal = read_all(master);
  result.piped = read_all(pipe_fds[0]);
  ::close(master);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

const std::string& kHelp = test::kHelpAsDotferry;

const std::string kMissingBoth =
    "error: the following required arguments were not provided:\n"
    "  --source <SOURCE>\n"
    "  --target <TARGET>\n"
    "\n"
    "Usage: dotferry --source <SOURCE> --target <TARGET>\n"
    "\n"
    "For more information, try '--help'.\n";

const std::string kBold = "\x1b[1m";
const std::string kOff = "\x1b[0m";
const std::string kHeadingUsage = "\x1b[1m\x1b[4mUsage:\x1b[0m";

std::string bold(const std::string& text) { return kBold + text + kOff; }

const std::string kStyledHelp =
    "Copy .env files between worktrees\n\n" + kHeadingUsage + " " + bold("dotferry") + " [OPTIONS] " +
    bold("--source") + " <SOURCE> " + bold("--target") + " <TARGET>\n\n\x1b[1m\x1b[4mOptions:\x1b[0m\n" + "      " +
    bold("--source") + " <SOURCE>        \n" + "      " + bold("--target") + " <TARGET>        \n" + "      " +
    bold("--repo") + " <REPO>            \n" + "      " + bold("--location") + " <PATH>        \n" + "      " +
    bold("--locations-json") + " <JSON>  \n" + "      " + bold("--format") +
    " <FORMAT>        [default: text] [possible values: text, json, boolean]\n" + "      " + bold("--quiet") +
    "                  \n" + "  " + bold("-h") + ", " + bold("--help") + "                   Print help\n" + "  " +
    bold("-V") + ", " + bold("--version") + "                Print version\n";

const std::string kStyledMissingBoth =
    "\x1b[1m\x1b[31merror:\x1b[0m the following required arguments were not provided:\n"
    "  \x1b[32m--source <SOURCE>\x1b[0m\n"
    "  \x1b[32m--target <TARGET>\x1b[0m\n\n" +
    kHeadingUsage + " " + bold("dotferry") + " " + bold("--source") + " <SOURCE> " + bold("--target") +
    " <TARGET>\n\nFor more information, try '" + bold("--help") + "'.\n";

TEST(Cli, HelpAndVersionGoToStdoutWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--help"}, kHelp},
      {{"-h"}, kHelp},
      {{"--help", "--format", "xml"}, kHelp},
      {{"--version"}, "kestrin 0.1.0\n"},
      {{"-V"}, "kestrin 0.1.0\n"},
      {{"--version", "--bogus"}, "kestrin 0.1.0\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = run({.args = c.args, .argv0 = "/usr/local/bin/dotferry"});
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

TEST(Cli, RejectedCommandLinesGoToStderrWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, kMissingBoth},
      {{"--bogus", "--version"},
       "error: unexpected argument '--bogus' found\n\n"
       "Usage: dotferry [OPTIONS] --source <SOURCE> --target <TARGET>\n\n"
       "For more information, try '--help'.\n"},
      {{"--source", "a", "--target", "b", "--format", "Text"},
       "error: invalid value 'Text' for '--format <FORMAT>'\n"
       "  [possible values: text, json, boolean]\n\n"
       "  tip: a similar value exists: 'text'\n\n"
       "For more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = run({.args = c.args, .argv0 = "dotferry"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, UsageLineNamesTheProgramFromArgv0) {
  struct Case {
    std::string argv0;
    std::string name;
  };
  const Case cases[] = {{"/usr/local/bin/dotferry", "dotferry"}, {"/tmp/k\xff\xfe", "kestrin"}};
  for (const auto& c : cases) {
    const RunResult r = run({.args = {"-q"}, .argv0 = c.argv0});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: unexpected argument '-q' found\n\nUsage: " + c.name +
                         " [OPTIONS] --source <SOURCE> --target <TARGET>\n\nFor more information, try '--help'.\n");
  }
}

TEST(Cli, TerminalsGetColourUnlessNoColorIsSet) {
  if (!can_open_terminal()) GTEST_SKIP() << "no pseudo-terminal can be opened (is /dev/pts mounted?)";
  const Env term{{"TERM", "xterm-256color"}};
  const TerminalRun help = run_on_terminal({"--help"}, Terminal::stdout_, term);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.terminal, kStyledHelp);
  EXPECT_EQ(help.piped, "");

  const TerminalRun error = run_on_terminal({}, Terminal::stderr_, term);
  EXPECT_EQ(error.status, 2);
  EXPECT_EQ(error.terminal, kStyledMissingBoth);
  EXPECT_EQ(error.piped, "");

  // The version line is never styled.
  const TerminalRun version = run_on_terminal({"-V"}, Terminal::stdout_, term);
  EXPECT_EQ(version.terminal, "kestrin 0.1.0\n");

  const TerminalRun no_color = run_on_terminal({}, Terminal::stderr_, {{"TERM", "xterm"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(no_color.status, 2);
  EXPECT_EQ(no_color.terminal, kMissingBoth);
}

TEST(Cli, ColourFollowsTheStreamWrittenTo) {
  if (!can_open_terminal()) GTEST_SKIP() << "no pseudo-terminal can be opened (is /dev/pts mounted?)";
  // Help goes to stdout, a pipe here, although stderr is a terminal.
  const TerminalRun help = run_on_terminal({"--help"}, Terminal::stderr_, {{"TERM", "xterm"}, {"CLICOLOR", "1"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.piped, kHelp);
  EXPECT_EQ(help.terminal, "");
}

TEST(Cli, PipesGetColourOnlyWhenForced) {
  const RunResult piped = run({.args = {"--help"}, .argv0 = "dotferry", .env = {{"TERM", "xterm"}, {"CI", "true"}}});
  EXPECT_EQ(piped.out, kHelp);

  // CLICOLOR_FORCE set to anything non-empty, "0" included, colours redirected output.
  const RunResult forced_help = run({.args = {"--help"}, .argv0 = "dotferry", .env = {{"CLICOLOR_FORCE", "0"}}});
  EXPECT_EQ(forced_help.status, 0);
  EXPECT_EQ(forced_help.out, kStyledHelp);
  const RunResult forced_error = run({.args = {}, .argv0 = "dotferry", .env = {{"CLICOLOR_FORCE", "0"}}});
  EXPECT_EQ(forced_error.status, 2);
  EXPECT_EQ(forced_error.err, kStyledMissingBoth);
}

TEST(Cli, FormatAndQuietChooseWhatAnEmptyRunPrints) {
  TempDir dir;
  make_dirs(dir / "source");
  const std::string banner = "Copying .env files...\nNo .env files found in any root.\n";
  const std::string json = "{\"copied\":0,\"failed\":0,\"files\":[]}\n";
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  const Case cases[] = {
      {{}, banner + "No environment files copied.\n"},
      {{"--format", "text"}, banner + "No environment files copied.\n"},
      {{"--format", "text", "--quiet"}, ""},
      {{"--format=json"}, banner + json},
      {{"--quiet", "--format", "json"}, json},
      {{"--format", "boolean"}, banner + "false\n"},
      {{"--format", "boolean", "--quiet"}, "false\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--source", dir / "source", "--target", dir / "target"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run({.args = args});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace kestrin::test
