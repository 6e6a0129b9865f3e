/*
 * Checks parse_command_line from the outside, comparing parsed Args field by field and exit
 * results by status, stream and complete text. Tables of command lines go through parse, which
 * puts a program path in front of the words. Rows that should end the process are then checked by
 * expect_exit, while accepted ones are compared in their own test. Expected errors are joined from
 * shared text pieces in a fixed order: message, list of possible values, tip, usage, hint. Later
 * tests vary the program path and the colour settings, building their own usage or styled pieces
 * where the shared plain ones no longer fit.
 */
#include "cli/command_line.hpp"

#include "support/cli_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin {
namespace {

using Stream = ParseExit::Stream;

// Leaves the Terminals argument at its default, so both streams count as non-terminals and words
// are expected without control characters turned into "?". A case for that replacement needs its
// own call to parse_command_line.
std::variant<Args, ParseExit> parse(const std::vector<std::string>& args, Colour colour = {},
                                    const std::string& argv0 = "dotferry") {
  // The words are views into argv0 and args, so both must stay alive until parse_command_line
  // returns. The program path has to come first because words[0] is not read as an option.
  std::vector<std::string_view> words{argv0};
  words.insert(words.end(), args.begin(), args.end());
  return parse_command_line(words, colour);
}

// Labels a failing row with its words. The brackets keep word boundaries and empty words visible:
// {"--format", ""} becomes "[--format][]", and an empty command line gives an empty label.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    out += "[" + arg + "]";
  }
  return out;
}

// Holds for the program name "dotferry", which is the default argv0 of parse and expect_exit. A
// row compared with it must keep that default.
const std::string& kHelp = test::kHelpAsDotferry;

// The name here is fixed: it stays "kestrin" although these rows run under the path "dotferry",
// unlike the usage line, which follows argv0.
const std::string kVersion = "kestrin 0.1.0\n";

// Pieces of the error texts; each expected text below is still compared whole.
const std::string kFullUsage = "\n\nUsage: dotferry [OPTIONS] --source <SOURCE> --target <TARGET>";
// Names both required options whether or not they were given, and has no "[OPTIONS]". Rows append
// the other options met so far, each once and with its placeholder: "--location x --location y"
// adds a single " --location <PATH>". An option suggested by a tip is appended too, unless it is
// one of the required two.
const std::string kGivenUsage = "\n\nUsage: dotferry --source <SOURCE> --target <TARGET>";
// Ends with the final newline of the whole text, so it must be the last piece joined.
const std::string kHint = "\n\nFor more information, try '--help'.\n";
// Follows directly on the message, before any tip. It is expected both for a wrong --format value
// and for a missing one.
const std::string kFormats = "\n  [possible values: text, json, boolean]";

// Takes the word as the message shows it, not as it was typed: "--sourc=/x" is reported as
// "--sourc", and an invalid byte must already be written as U+FFFD.
std::string unexpected(const std::string& word) { return "error: unexpected argument '" + word + "' found"; }
// The option is passed with its placeholder, as in "--source <SOURCE>". Rows using this message go
// on to the hint without a usage line.
std::string value_required(const std::string& option) {
  return "error: a value is required for '" + option + "' but none was supplied";
}
// Expected with the full usage, even though an option was necessarily given before. A flag is
// passed without a placeholder.
std::string repeated(const std::string& option) {
  return "error: the argument '" + option + "' cannot be used multiple times";
}
// The kind is "argument" for option names and "value" for --format values. An argument tip is
// followed by the given usage, a value tip directly by the hint.
std::string tip(const std::string& kind, const std::string& suggestion) {
  return "\n\n  tip: a similar " + kind + " exists: '" + suggestion + "'";
}

// One command line and the exit it must produce. Rows are brace-initialised by position, so the
// field order matters. Colour and program path are not part of a row but arguments of expect_exit,
// so the same kind of row serves plain and styled tests.
struct ExitCase {
  std::vector<std::string> args;
  int status;
  Stream stream;
  std::string text;
};

void expect_exit(const ExitCase& c, Colour colour = {}, const std::string& argv0 = "dotferry") {
  const auto outcome = parse(c.args, colour, argv0);
  // A failed ASSERT returns from this helper alone, which keeps std::get below from throwing on
  // Args and still lets the caller's loop go on to its next row. The label is needed because
  // failures are reported at these shared lines, not at the row.
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << joined(c.args);
  const ParseExit& exit = std::get<ParseExit>(outcome);
  EXPECT_EQ(exit.status, c.status) << joined(c.args);
  EXPECT_EQ(exit.stream, c.stream) << joined(c.args);
  EXPECT_EQ(exit.text, c.text) << joined(c.args);
}

TEST(CommandLine, HelpVersionAndEveryRejectedCommandLine) {
  // Lists --source before --target, each on its own line indented by two spaces. Rows with just
  // one of them missing spell out the shorter list themselves.
  const std::string missing_both =
      "error: the following required arguments were not provided:\n  --source <SOURCE>\n  --target <TARGET>";
  // Includes the list of possible values, so that a tip can be appended directly after it.
  const auto invalid = [&](const std::string& value) {
    return "error: invalid value '" + value + "' for '--format <FORMAT>'" + kFormats;
  };
  // By jaro_similarity, "rel" scores (2/3 + 2/4 + 1) / 3, about 0.722, against both "repo" and
  // "help", and "rte" scores the same against "target" and "repo"; these rows pin how such ties
  // are settled. "Text" scores 5/6 against "text" and gets a tip, while "JSON" shares no character
  // with "json" and gets none. The literal "-\xff" is split from "ab" because a hex escape would
  // otherwise take those letters as further digits.
  const ExitCase cases[] = {
      // Help and version act when reached, whatever comes after them.
      {{"--help"}, 0, Stream::out, kHelp},
      {{"-h"}, 0, Stream::out, kHelp},
      {{"-hq"}, 0, Stream::out, kHelp},
      {{"--help", "--format", "xml"}, 0, Stream::out, kHelp},
      {{"--source", "a", "--help", "--bogus"}, 0, Stream::out, kHelp},
      {{"--version"}, 0, Stream::out, kVersion},
      {{"-V"}, 0, Stream::out, kVersion},
      {{"-Vh"}, 0, Stream::out, kVersion},
      {{"--version", "--bogus"}, 0, Stream::out, kVersion},
      // Required options missing after the last word: the usage shows what was given.
      {{}, 2, Stream::err, missing_both + kGivenUsage + kHint},
      {{"--source", "a"},
       2,
       Stream::err,
       "error: the following required arguments were not provided:\n  --target <TARGET>" + kGivenUsage + kHint},
      {{"--format", "text"}, 2, Stream::err, missing_both + kGivenUsage + " --format <FORMAT>" + kHint},
      {{"--quiet", "--location", "x", "--target", "b", "--location", "y", "--"},
       2,
       Stream::err,
       "error: the following required arguments were not provided:\n  --source <SOURCE>" + kGivenUsage +
           " --quiet --location <PATH>" + kHint},
      // Undefined long options: a tip when a name is similar enough, the given usage when an
      // option came before or a tip was made.
      {{"--bogus", "--version"}, 2, Stream::err, unexpected("--bogus") + kFullUsage + kHint},
      {{"--json"}, 2, Stream::err, unexpected("--json") + kFullUsage + kHint},
      {{"--quiet", "--json"}, 2, Stream::err, unexpected("--json") + kGivenUsage + " --quiet" + kHint},
      {{"--sourc=/x"}, 2, Stream::err, unexpected("--sourc") + tip("argument", "--source") + kGivenUsage + kHint},
      {{"--repository", "x"},
       2,
       Stream::err,
       unexpected("--repository") + tip("argument", "--repo") + kGivenUsage + " --repo <REPO>" + kHint},
      {{"--verbose"},
       2,
       Stream::err,
       unexpected("--verbose") + tip("argument", "--version") + kGivenUsage + " --version" + kHint},
      {{"--quiet", "--formt=json"},
       2,
       Stream::err,
       unexpected("--formt") + tip("argument", "--format") + kGivenUsage + " --quiet --format <FORMAT>" + kHint},
      {{"--target", "b", "--targt", "c"},
       2,
       Stream::err,
       unexpected("--targt") + tip("argument", "--target") + kGivenUsage + kHint},
      // Equal scores: the candidate later in the list wins ("repo" and "help"; "target" and "repo").
      {{"--rel"}, 2, Stream::err, unexpected("--rel") + tip("argument", "--help") + kGivenUsage + " --help" + kHint},
      {{"--rte"},
       2,
       Stream::err,
       unexpected("--rte") + tip("argument", "--repo") + kGivenUsage + " --repo <REPO>" + kHint},
      {{"--sou\xffrce"},
       2,
       Stream::err,
       unexpected("--sou\uFFFDrce") + tip("argument", "--source") + kGivenUsage + kHint},
      {{"--=x"}, 2, Stream::err, unexpected("--") + kFullUsage + kHint},
      // Short option letters other than h and V, stray words and words after "--": full usage, no tip.
      {{"-q"}, 2, Stream::err, unexpected("-q") + kFullUsage + kHint},
      {{"--quiet", "-qh"}, 2, Stream::err, unexpected("-q") + kFullUsage + kHint},
      {{"-\xc3\xa9h"}, 2, Stream::err, unexpected("-\xc3\xa9") + kFullUsage + kHint},
      {{"-\xff"
        "ab"},
       2,
       Stream::err,
       unexpected("-\uFFFD"
                  "ab") +
           kFullUsage + kHint},
      {{"--location", "a", "b"}, 2, Stream::err, unexpected("b") + kFullUsage + kHint},
      {{"-"}, 2, Stream::err, unexpected("-") + kFullUsage + kHint},
      {{"--source", "a", "--target", "b", "--", "--help"}, 2, Stream::err, unexpected("--help") + kFullUsage + kHint},
      {{"--source", "a", "--target", "b", "--", "x", "--bogus"}, 2, Stream::err, unexpected("x") + kFullUsage + kHint},
      // --format values: case counts; the tip compares characters, not bytes.
      {{"--format", "Text"}, 2, Stream::err, invalid("Text") + tip("value", "text") + kHint},
      {{"--format", "JSON"}, 2, Stream::err, invalid("JSON") + kHint},
      {{"--format=jsno"}, 2, Stream::err, invalid("jsno") + tip("value", "json") + kHint},
      {{"--format", "js\xf0\x9f\x98\x80n"},
       2,
       Stream::err,
       invalid("js\xf0\x9f\x98\x80n") + tip("value", "json") + kHint},
      {{"--format", "te\xffxt"}, 2, Stream::err, invalid("te\uFFFDxt") + tip("value", "text") + kHint},
      {{"--format", "xml", "--help"}, 2, Stream::err, invalid("xml") + kHint},
      // Options left without a value, or given an empty one where that is not allowed.
      {{"--format"}, 2, Stream::err, value_required("--format <FORMAT>") + kFormats + kHint},
      {{"--format="}, 2, Stream::err, value_required("--format <FORMAT>") + kFormats + kHint},
      {{"--format", "", "--quiet"}, 2, Stream::err, value_required("--format <FORMAT>") + kFormats + kHint},
      {{"--source="}, 2, Stream::err, value_required("--source <SOURCE>") + kHint},
      {{"--source", ""}, 2, Stream::err, value_required("--source <SOURCE>") + kHint},
      {{"--source", "--target", "b"}, 2, Stream::err, value_required("--source <SOURCE>") + kHint},
      {{"--source", "-h"}, 2, Stream::err, value_required("--source <SOURCE>") + kHint},
      {{"--target", "--"}, 2, Stream::err, value_required("--target <TARGET>") + kHint},
      {{"--repo="}, 2, Stream::err, value_required("--repo <REPO>") + kHint},
      {{"--location"}, 2, Stream::err, value_required("--location <PATH>") + kHint},
      {{"--locations-json", "--quiet"}, 2, Stream::err, value_required("--locations-json <JSON>") + kHint},
      // Every option but --location at most once; the repetition is found before the value is checked.
      {{"--source", "a", "--source", "b"}, 2, Stream::err, repeated("--source <SOURCE>") + kFullUsage + kHint},
      {{"--target", "a", "--target=a"}, 2, Stream::err, repeated("--target <TARGET>") + kFullUsage + kHint},
      {{"--repo", "a", "--repo="}, 2, Stream::err, repeated("--repo <REPO>") + kFullUsage + kHint},
      {{"--locations-json", "[]", "--locations-json", "[]"},
       2,
       Stream::err,
       repeated("--locations-json <JSON>") + kFullUsage + kHint},
      {{"--format", "json", "--format", "xml"}, 2, Stream::err, repeated("--format <FORMAT>") + kFullUsage + kHint},
      {{"--quiet", "--quiet"}, 2, Stream::err, repeated("--quiet") + kFullUsage + kHint},
      // A value attached to a flag: the usage shows the options given before and the flag.
      {{"--quiet=yes"},
       2,
       Stream::err,
       "error: unexpected value 'yes' for '--quiet' found; no more were expected" + kGivenUsage + " --quiet" + kHint},
      {{"--location", "l", "--source", "a", "--quiet="},
       2,
       Stream::err,
       "error: unexpected value '' for '--quiet' found; no more were expected" + kGivenUsage +
           " --location <PATH> --quiet" + kHint},
      {{"--help=me"},
       2,
       Stream::err,
       "error: unexpected value 'me' for '--help' found; no more were expected" + kGivenUsage + " --help" + kHint},
      // Location texts must be UTF-8; paths need not be.
      {{"--location", "ok", "--location", "\xff"},
       2,
       Stream::err,
       "error: invalid UTF-8 was detected in one or more arguments" + kFullUsage + kHint},
      {{"--source", "\xff", "--locations-json=\xc3"},
       2,
       Stream::err,
       "error: invalid UTF-8 was detected in one or more arguments" + kFullUsage + kHint},
  };
  for (const auto& c : cases) {
    expect_exit(c);
  }
}

TEST(CommandLine, AcceptedCommandLinesGiveArgs) {
  // The expected Args, field by field. For repo and locations_json, std::nullopt means the option
  // was absent, which differs from an empty text: --locations-json "" is accepted and must give
  // "".
  struct Case {
    std::vector<std::string> args;
    std::string source;
    std::string target;
    std::optional<std::string> repo;
    // Values are kept in the order given, including empty ones: "--location=" adds "" as a third
    // entry after "a" and "b".
    std::vector<std::string> location;
    std::optional<std::string> locations_json;
    OutputFormat format;
    bool quiet;
  };
  // An attached value starts after the first "=", so "--source=a=b" gives "a=b" and "--location=="
  // gives "=". A closing "--" with nothing after it is accepted, and the source path keeps its
  // invalid UTF-8 byte unchanged.
  const Case cases[] = {
      {{"--source", "a", "--target", "b"}, "a", "b", std::nullopt, {}, std::nullopt, OutputFormat::text, false},
      {{"--source", "a", "--target", "b", "--location", "a", "--location", "b", "--location="},
       "a",
       "b",
       std::nullopt,
       {"a", "b", ""},
       std::nullopt,
       OutputFormat::text,
       false},
      {{"--target=-", "--quiet", "--source", "\xff/x", "--repo", "r=s", "--locations-json", "", "--format=boolean",
        "--location", "\xc3\xa9", "--"},
       "\xff/x",
       "-",
       "r=s",
       {"\xc3\xa9"},
       "",
       OutputFormat::boolean,
       true},
      {{"--format", "json", "--source=a=b", "--target", "b", "--location=="},
       "a=b",
       "b",
       std::nullopt,
       {"="},
       std::nullopt,
       OutputFormat::json,
       false},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.args);
    // The streamed operands are evaluated only when the assertion fails, when the outcome holds a
    // ParseExit, so std::get cannot throw here. Unlike in expect_exit, a failure ends the whole
    // test and the remaining rows are not run.
    ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << joined(c.args) << std::get<ParseExit>(outcome).text;
    const Args& args = std::get<Args>(outcome);
    EXPECT_EQ(args.source, c.source) << joined(c.args);
    EXPECT_EQ(args.target, c.target) << joined(c.args);
    EXPECT_EQ(args.repo, c.repo) << joined(c.args);
    EXPECT_EQ(args.location, c.location) << joined(c.args);
    EXPECT_EQ(args.locations_json, c.locations_json) << joined(c.args);
    EXPECT_EQ(args.format, c.format) << joined(c.args);
    EXPECT_EQ(args.quiet, c.quiet) << joined(c.args);
  }
}

TEST(CommandLine, ProgramNameIsTheLastComponentOfArgv0WhenUtf8) {
  struct Case {
    std::string argv0;
    std::string name;
  };
  // A trailing slash or "." is passed over to reach the name before it. Where no usable name
  // remains, as with "", "/", a final ".." or a component that is not UTF-8, the fallback
  // "kestrin" is expected.
  const Case cases[] = {
      {"/usr/local/bin/dotferry", "dotferry"},
      {"./bin/ferry/", "ferry"},
      {"tool/.", "tool"},
      {"/opt/\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"/opt/k\xff", "kestrin"},
      {"", "kestrin"},
      {"/", "kestrin"},
      {"bin/..", "kestrin"},
  };
  for (const auto& c : cases) {
    // Built for each row because kFullUsage has "dotferry" written into it. The undefined letter
    // in "-x" brings the full usage without a tip, so the program name is the one part that
    // changes between rows.
    const std::string usage = "\n\nUsage: " + c.name + " [OPTIONS] --source <SOURCE> --target <TARGET>";
    expect_exit({{"-x"}, 2, Stream::err, unexpected("-x") + usage + kHint}, {}, c.argv0);
  }
  // An empty span has no words[0] to take a name from. The call bypasses parse, which would put a
  // program path in front; the result must match a command line without options, under the
  // fallback name.
  const std::vector<std::string_view> no_words;
  const auto outcome = parse_command_line(no_words, {});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
  EXPECT_EQ(std::get<ParseExit>(outcome).text,
            "error: the following required arguments were not provided:\n  --source <SOURCE>\n  --target <TARGET>"
            "\n\nUsage: kestrin --source <SOURCE> --target <TARGET>" +
                kHint);
}

// With colour on, each styled piece carries its escapes; the version line never has any.
TEST(CommandLine, ColourStylesHelpAndErrorsOnTheirOwnStream) {
  // Terminal style sequences: bold, underline, three text colours and a reset. The reset clears
  // every style at once, so a heading opened with bold and underline is closed by a single one.
  const std::string b = "\x1b[1m";
  const std::string u = "\x1b[4m";
  const std::string red = "\x1b[31m";
  const std::string green = "\x1b[32m";
  const std::string yellow = "\x1b[33m";
  const std::string off = "\x1b[0m";
  const std::string usage_heading = b + u + "Usage:" + off;
  const std::string hint = "\n\nFor more information, try '" + b + "--help" + off + "'.\n";
  // Padding is counted on visible characters, since escapes take up no columns. Each description
  // starts after 31 of them: 6 + 8 + 9 + 8 for --source, 6 + 16 + 7 + 2 for --locations-json.
  // Options without a description keep this padding at the end of their line, so those spaces are
  // part of the expected text.
  const std::string styled_help =
      "Copy .env files between worktrees\n\n" + usage_heading + " " + b + "dotferry" + off + " [OPTIONS] " + b +
      "--source" + off + " <SOURCE> " + b + "--target" + off + " <TARGET>\n\n" + b + u + "Options:" + off + "\n" +
      "      " + b + "--source" + off + " <SOURCE>        \n" + "      " + b + "--target" + off +
      " <TARGET>        \n" + "      " + b + "--repo" + off + " <REPO>            \n" + "      " + b + "--location" +
      off + " <PATH>        \n" + "      " + b + "--locations-json" + off + " <JSON>  \n" + "      " + b + "--format" +
      off + " <FORMAT>        [default: text] [possible values: text, json, boolean]\n" + "      " + b + "--quiet" +
      off + "                  \n" + "  " + b + "-h" + off + ", " + b + "--help" + off +
      "                   Print help\n" + "  " + b + "-V" + off + ", " + b + "--version" + off +
      "                Print version\n";
  // The colon is inside the styled piece and the space after the reset is not; moving either would
  // break the exact comparison.
  const std::string error = b + red + "error:" + off + " ";
  const std::string possible = "\n  [possible values: " + green + "text" + off + ", " + green + "json" + off + ", " +
                               green + "boolean" + off + "]";
  // The user's own words are yellow, suggestions and missing options green, and options named in a
  // message or usage bold, while quotes and "[OPTIONS]" stay plain. An empty value still gets its
  // pair of sequences, which is why yellow and off stand side by side for "--quiet=".
  const ExitCase styled[] = {
      {{"--help"}, 0, Stream::out, styled_help},
      {{"-V"}, 0, Stream::out, kVersion},
      {{},
       2,
       Stream::err,
       error + "the following required arguments were not provided:\n  " + green + "--source <SOURCE>" + off + "\n  " +
           green + "--target <TARGET>" + off + "\n\n" + usage_heading + " " + b + "dotferry" + off + " " + b +
           "--source" + off + " <SOURCE> " + b + "--target" + off + " <TARGET>" + hint},
      {{"--format", "Text"},
       2,
       Stream::err,
       error + "invalid value '" + yellow + "Text" + off + "' for '" + b + "--format <FORMAT>" + off + "'" + possible +
           "\n\n  " + green + "tip:" + off + " a similar value exists: '" + green + "text" + off + "'" + hint},
      {{"--format="},
       2,
       Stream::err,
       error + "a value is required for '" + b + "--format <FORMAT>" + off + "' but none was supplied" + possible +
           hint},
      {{"--quiet=", "--x"},
       2,
       Stream::err,
       error + "unexpected value '" + yellow + off + "' for '" + b + "--quiet" + off +
           "' found; no more were expected\n\n" + usage_heading + " " + b + "dotferry" + off + " " + b + "--source" +
           off + " <SOURCE> " + b + "--target" + off + " <TARGET> " + b + "--quiet" + off + hint},
      {{"--quiet", "--quiet"},
       2,
       Stream::err,
       error + "the argument '" + yellow + "--quiet" + off + "' cannot be used multiple times\n\n" + usage_heading +
           " " + b + "dotferry" + off + " [OPTIONS] " + b + "--source" + off + " <SOURCE> " + b + "--target" + off +
           " <TARGET>" + hint},
  };
  for (const auto& c : styled) {
    expect_exit(c, {.out = true, .err = true});
  }
  // Each text follows the colour of the stream it goes to, not the other one.
  expect_exit({{"--help"}, 0, Stream::out, kHelp}, {.out = false, .err = true});
  expect_exit({{"--json"}, 2, Stream::err, unexpected("--json") + kFullUsage + kHint}, {.out = true, .err = false});
}

}  // namespace
}  // namespace kestrin
