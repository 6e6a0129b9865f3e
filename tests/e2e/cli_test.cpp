// The command line as the built binary shows it: help, version, errors, colour on terminals and
// pipes, the program name, and what --format and --quiet leave on standard output.
#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/terminal.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/cli_texts.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

const std::string& kHelp = test::kHelpAsDotferry;

// The usage line here names just the two required options, without the "[OPTIONS]" that the
// unexpected-argument error shows.
const std::string kMissingBoth =
    "error: the following required arguments were not provided:\n"
    "  --source <SOURCE>\n"
    "  --target <TARGET>\n"
    "\n"
    "Usage: dotferry --source <SOURCE> --target <TARGET>\n"
    "\n"
    "For more information, try '--help'.\n";

// These strings are built at run time, from the top of the file down. kBold and kOff must stay
// above the constants that use them, which would otherwise read strings not yet constructed.
const std::string kBold = "\x1b[1m";
const std::string kOff = "\x1b[0m";
const std::string kHeadingUsage = "\x1b[1m\x1b[4mUsage:\x1b[0m";

// The closing sequence resets every style, not bold alone, so a call cannot be nested inside other
// styled text.
std::string bold(const std::string& text) { return kBold + text + kOff; }

// Padding stands outside the styled parts and is counted without the escape bytes, so the columns
// line up on screen as they do in plain text. The spaces after the last placeholder of a line are
// compared too.
const std::string kStyledHelp =
    "Copy .env files between worktrees\n\n" + kHeadingUsage + " " + bold("dotferry") + " [OPTIONS] " +
    bold("--source") + " <SOURCE> " + bold("--target") + " <TARGET>\n\n\x1b[1m\x1b[4mOptions:\x1b[0m\n" + "      " +
    bold("--source") + " <SOURCE>        \n" + "      " + bold("--target") + " <TARGET>        \n" + "      " +
    bold("--repo") + " <REPO>            \n" + "      " + bold("--location") + " <PATH>        \n" + "      " +
    bold("--locations-json") + " <JSON>  \n" + "      " + bold("--format") +
    " <FORMAT>        [default: text] [possible values: text, json, boolean]\n" + "      " + bold("--quiet") +
    "                  \n" + "  " + bold("-h") + ", " + bold("--help") + "                   Print help\n" + "  " +
    bold("-V") + ", " + bold("--version") + "                Print version\n";

// A missing argument is green as a whole, placeholder included; in the usage line only the option
// names are bold and the placeholders stay plain.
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
  // Help and version win over whatever follows them: neither the bad format value nor the unknown
  // option is reported. The version line says "kestrin" although the program is started as
  // dotferry.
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
  // The order of arguments decides: "--bogus" before "--version" is an error, while the reverse
  // order in the test above prints the version. Format values are matched with case, so "Text" is
  // refused, with the lower-case spelling offered as a tip and no usage line.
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
  // Only the last part of the path is shown. A name that is not valid UTF-8, as with the bytes FF
  // and FE here, gives way to "kestrin".
  const Case cases[] = {{"/usr/local/bin/dotferry", "dotferry"}, {"/tmp/k\xff\xfe", "kestrin"}};
  for (const auto& c : cases) {
    // "--quiet" has no short form, so "-q" is a quick way to an error that carries the usage line.
    const RunResult r = run({.args = {"-q"}, .argv0 = c.argv0});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: unexpected argument '-q' found\n\nUsage: " + c.name +
                         " [OPTIONS] --source <SOURCE> --target <TARGET>\n\nFor more information, try '--help'.\n");
  }
}

TEST(Cli, TerminalsGetColourUnlessNoColorIsSet) {
  if (const auto why = terminal_unusable()) GTEST_SKIP() << *why;
  const Env term{{"TERM", "xterm-256color"}};
  // The descriptor passed is the one connected to the terminal; what the program writes to the
  // other output stream arrives in `piped`.
  const TerminalRun help = run_on_terminal({"--help"}, STDOUT_FILENO, term, "dotferry");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.terminal, kStyledHelp);
  EXPECT_EQ(help.piped, "");

  const TerminalRun error = run_on_terminal({}, STDERR_FILENO, term, "dotferry");
  EXPECT_EQ(error.status, 2);
  EXPECT_EQ(error.terminal, kStyledMissingBoth);
  EXPECT_EQ(error.piped, "");

  // The version line is never styled.
  const TerminalRun version = run_on_terminal({"-V"}, STDOUT_FILENO, term, "dotferry");
  EXPECT_EQ(version.terminal, "kestrin 0.1.0\n");

  // NO_COLOR must take away bold and underline as well as the colours: the terminal gets the same
  // bytes as the plain text.
  const TerminalRun no_color = run_on_terminal({}, STDERR_FILENO, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, "dotferry");
  EXPECT_EQ(no_color.status, 2);
  EXPECT_EQ(no_color.terminal, kMissingBoth);
}

TEST(Cli, ColourFollowsTheStreamWrittenTo) {
  if (const auto why = terminal_unusable()) GTEST_SKIP() << *why;
  // Help goes to stdout, a pipe here, although stderr is a terminal.
  const TerminalRun help =
      run_on_terminal({"--help"}, STDERR_FILENO, {{"TERM", "xterm"}, {"CLICOLOR", "1"}}, "dotferry");
  EXPECT_EQ(help.status, 0);
  // CLICOLOR=1 does not force colour onto a pipe, unlike CLICOLOR_FORCE in the next test.
  EXPECT_EQ(help.piped, kHelp);
  EXPECT_EQ(help.terminal, "");
}

TEST(Cli, PipesGetColourOnlyWhenForced) {
  // Neither a TERM value nor CI=true counts as a request for colour on a pipe.
  const RunResult piped = run({.args = {"--help"}, .argv0 = "dotferry", .env = {{"TERM", "xterm"}, {"CI", "true"}}});
  EXPECT_EQ(piped.out, kHelp);

  // CLICOLOR_FORCE set to anything non-empty, "0" included, colours redirected output.
  const RunResult forced_help = run({.args = {"--help"}, .argv0 = "dotferry", .env = {{"CLICOLOR_FORCE", "0"}}});
  EXPECT_EQ(forced_help.status, 0);
  EXPECT_EQ(forced_help.out, kStyledHelp);
  // Forcing applies to standard error as well, so the error text is styled there too.
  const RunResult forced_error = run({.args = {}, .argv0 = "dotferry", .env = {{"CLICOLOR_FORCE", "0"}}});
  EXPECT_EQ(forced_error.status, 2);
  EXPECT_EQ(forced_error.err, kStyledMissingBoth);
}

TEST(Cli, FormatAndQuietChooseWhatAnEmptyRunPrints) {
  TempDir dir;
  // The target is deliberately left out: with nothing to copy, a target that does not exist is no
  // error and the status stays 0.
  make_dirs(dir / "source");
  // Without --quiet these two lines come first in every format, so standard output as a whole is
  // then not a JSON document.
  const std::string banner = "Copying .env files...\nNo .env files found in any root.\n";
  const std::string json = "{\"copied\":0,\"failed\":0,\"files\":[]}\n";
  struct Case {
    std::vector<std::string> options;
    std::string out;
  };
  // With --quiet the text format prints nothing at all, while json and boolean still print their
  // one result line. The first case shows that text is the default, and the json cases that
  // "--format=json" and "--format json" are both accepted.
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
    // The error text is attached to the status check because it is what explains an unexpected
    // failure.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace kestrin::test
