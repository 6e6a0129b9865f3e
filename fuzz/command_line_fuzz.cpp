// Fuzz target for the command-line parser: the input is the argument vector, words separated by
// NUL bytes (as they can never hold one), the first word being the program path; an empty input is
// a vector with no words at all.
//
// Checks, for every input:
// - the outcome is the help (status 0, standard output, the same text as asking for it directly),
//   the version (status 0, standard output, "kestrin 0.1.0\n"), an error (status 2, standard
//   error, "error: " and a message, ending with the pointer to --help), or Args, and it is the one
//   a plain reading of the rules expects, down to which error message;
// - every text is valid UTF-8, whatever bytes the words held, and carries no escape sequence
//   without colour unless the words brought one;
// - colour changes only the styling, and only on the stream written to: the help follows the
//   colour of standard output, errors that of standard error, the version never has any;
// - Args has a non-empty source and target, a non-empty repo when given, UTF-8 locations and
//   locations JSON, and holds exactly what the words give each option when read the simple way;
// - Args written back as a command line, with values attached by "=" or as separate words, parses
//   to the same Args.

#include "fuzz_check.hpp"
#include "reference_json.hpp"

#include "cli/command_line.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

using namespace kestrin;
using namespace kestrin::fuzz;

namespace {

using Outcome = std::variant<Args, ParseExit>;
using Stream = ParseExit::Stream;

constexpr std::string_view kVersion = "kestrin 0.1.0\n";
constexpr std::string_view kHelpStart = "Copy .env files between worktrees\n\nUsage: ";
constexpr std::string_view kHelpEnd = "  -V, --version                Print version\n";
constexpr std::string_view kErrorEnd = "\n\nFor more information, try '--help'.\n";
constexpr std::string_view kStyledErrorStart = "\x1b[1m\x1b[31merror:\x1b[0m ";
constexpr std::string_view kStyledErrorEnd = "\n\nFor more information, try '\x1b[1m--help\x1b[0m'.\n";
constexpr std::string_view kMissing = "the following required arguments were not provided:\n  ";
constexpr std::string_view kUnexpectedArgument = "unexpected argument '";
constexpr std::string_view kInvalidValue = "invalid value '";
constexpr std::string_view kValueRequired = "a value is required for '--";
constexpr std::string_view kRepeated = "the argument '--";
constexpr std::string_view kUnexpectedValue = "unexpected value '";
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments\n\nUsage: ";
constexpr std::array<std::string_view, 3> kFormatNames{"text", "json", "boolean"};

std::vector<std::string_view> split_words(std::string_view input) {
  std::vector<std::string_view> words;
  if (input.empty()) {
    return words;
  }
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    words.push_back(input.substr(start, end - start));
    if (end == input.size()) {
      return words;
    }
    start = end + 1;
  }
}

bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// What a command line should come to, read the plain way from the rules: the kind of outcome and,
// for an error, how its message starts.
struct Expected {
  enum class Kind { help, version, error, args };
  Kind kind;
  std::string_view message;
};

Expected expected_outcome(std::span<const std::string_view> words) {
  using Kind = Expected::Kind;
  const auto error = [](std::string_view message) { return Expected{Kind::error, message}; };
  constexpr std::array<std::string_view, 6> with_values{"source",   "target",         "repo",
                                                        "location", "locations-json", "format"};
  std::set<std::string_view> given;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--") {
      if (i + 1 < words.size()) {
        return error(kUnexpectedArgument);
      }
      break;
    }
    if (!word.starts_with("--")) {
      // A word of short options acts on its first letter; a stray word is refused.
      if (looks_like_option(word) && (word[1] == 'h' || word[1] == 'V')) {
        return {word[1] == 'h' ? Kind::help : Kind::version, {}};
      }
      return error(kUnexpectedArgument);
    }
    const std::string_view body = word.substr(2);
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    std::optional<std::string_view> value;
    if (equals != std::string_view::npos) {
      value = body.substr(equals + 1);
    }
    if (name == "help" || name == "version" || name == "quiet") {
      if (value) {
        return error(kUnexpectedValue);
      }
      if (name != "quiet") {
        return {name == "help" ? Kind::help : Kind::version, {}};
      }
      if (!given.insert(name).second) {
        return error(kRepeated);
      }
      continue;
    }
    if (std::ranges::find(with_values, name) == with_values.end()) {
      return error(kUnexpectedArgument);
    }
    if (!value && i + 1 < words.size() && !looks_like_option(words[i + 1])) {
      value = words[++i];
    }
    if (!value) {
      return error(kValueRequired);
    }
    if (name != "location" && !given.insert(name).second) {
      return error(kRepeated);
    }
    if (name == "location" || name == "locations-json") {
      if (!reference_is_utf8(*value)) {
        return error(kInvalidUtf8);
      }
    } else if (value->empty()) {
      return error(kValueRequired);
    } else if (name == "format" && std::ranges::find(kFormatNames, *value) == kFormatNames.end()) {
      return error(kInvalidValue);
    }
  }
  if (!given.contains("source") || !given.contains("target")) {
    return error(kMissing);
  }
  return {Kind::args, {}};
}

// `text` without the style sequences: ESC, "[", digits, "m".
std::string without_styles(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 2) == "\x1b[") {
      std::size_t j = i + 2;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
        ++j;
      }
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool same_args(const Args& a, const Args& b) {
  return a.source == b.source && a.target == b.target && a.repo == b.repo && a.location == b.location &&
         a.locations_json == b.locations_json && a.format == b.format && a.quiet == b.quiet;
}

void check_exit(const ParseExit& exit, std::span<const std::string_view> words, const Expected& expected) {
  FUZZ_CHECK(reference_is_utf8(exit.text));
  if (exit.status == 0) {
    FUZZ_CHECK(exit.stream == Stream::out);
    if (exit.text == kVersion) {
      FUZZ_CHECK(expected.kind == Expected::Kind::version);
      return;
    }
    FUZZ_CHECK(expected.kind == Expected::Kind::help);
    const std::array<std::string_view, 2> ask{words.front(), "--help"};
    const Outcome help = parse_command_line(ask, {});
    FUZZ_CHECK(std::holds_alternative<ParseExit>(help) && std::get<ParseExit>(help).text == exit.text);
    FUZZ_CHECK(exit.text.starts_with(kHelpStart) && exit.text.ends_with(kHelpEnd));
    FUZZ_CHECK(words.front().find('\n') != std::string_view::npos || std::ranges::count(exit.text, '\n') == 14);
    return;
  }
  FUZZ_CHECK(exit.status == 2 && exit.stream == Stream::err);
  FUZZ_CHECK(expected.kind == Expected::Kind::error);
  FUZZ_CHECK(exit.text.starts_with("error: " + std::string(expected.message)));
  FUZZ_CHECK(exit.text.ends_with(kErrorEnd));
}

// The same words with colour on one stream, the other or both: each text is styled exactly when
// its own stream has colour, and styling adds nothing but escape sequences.
void check_colour(const Outcome& plain, std::span<const std::string_view> words, bool words_have_escapes) {
  const Outcome both = parse_command_line(words, {.out = true, .err = true});
  const Outcome out_only = parse_command_line(words, {.out = true, .err = false});
  const Outcome err_only = parse_command_line(words, {.out = false, .err = true});
  if (const Args* args = std::get_if<Args>(&plain)) {
    for (const Outcome* other : {&both, &out_only, &err_only}) {
      FUZZ_CHECK(std::holds_alternative<Args>(*other) && same_args(std::get<Args>(*other), *args));
    }
    return;
  }
  const ParseExit& exit = std::get<ParseExit>(plain);
  for (const Outcome* other : {&both, &out_only, &err_only}) {
    FUZZ_CHECK(std::holds_alternative<ParseExit>(*other));
    FUZZ_CHECK(std::get<ParseExit>(*other).status == exit.status);
    FUZZ_CHECK(std::get<ParseExit>(*other).stream == exit.stream);
  }
  const std::string& styled = std::get<ParseExit>(both).text;
  const bool on_out = exit.stream == Stream::out;
  FUZZ_CHECK(std::get<ParseExit>(on_out ? out_only : err_only).text == styled);
  FUZZ_CHECK(std::get<ParseExit>(on_out ? err_only : out_only).text == exit.text);
  if (exit.text == kVersion) {
    FUZZ_CHECK(styled == kVersion);
  }
  if (exit.status == 2) {
    FUZZ_CHECK(styled.starts_with(kStyledErrorStart) && styled.ends_with(kStyledErrorEnd));
  }
  if (!words_have_escapes) {
    FUZZ_CHECK(exit.text.find('\x1b') == std::string::npos);
    FUZZ_CHECK(without_styles(styled) == exit.text);
  } else {
    FUZZ_CHECK(without_styles(styled) == without_styles(exit.text));
  }
}

// In an accepted command line every word up to "--" is an option, its value attached after "="
// or in the next word; this reads the words that way, option name to values.
std::map<std::string_view, std::vector<std::string_view>> values_given(std::span<const std::string_view> words) {
  std::map<std::string_view, std::vector<std::string_view>> given;
  for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    FUZZ_CHECK(words[i].starts_with("--"));
    const std::string_view body = words[i].substr(2);
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    if (equals != std::string_view::npos) {
      given[name].push_back(body.substr(equals + 1));
    } else if (name == "quiet") {
      given[name].push_back("");
    } else {
      FUZZ_CHECK(i + 1 < words.size() && !looks_like_option(words[i + 1]));
      given[name].push_back(words[++i]);
    }
  }
  return given;
}

void check_args(const Args& args, std::span<const std::string_view> words) {
  FUZZ_CHECK(!args.source.empty() && !args.target.empty());
  FUZZ_CHECK(!args.repo || !args.repo->empty());
  for (const std::string& location : args.location) {
    FUZZ_CHECK(reference_is_utf8(location));
  }
  FUZZ_CHECK(!args.locations_json || reference_is_utf8(*args.locations_json));

  auto given = values_given(words);
  const auto once = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = given.find(name);
    if (it == given.end()) {
      return std::nullopt;
    }
    FUZZ_CHECK(it->second.size() == 1);
    return std::string(it->second.front());
  };
  FUZZ_CHECK(once("source") == args.source);
  FUZZ_CHECK(once("target") == args.target);
  FUZZ_CHECK(once("repo") == args.repo);
  FUZZ_CHECK(once("locations-json") == args.locations_json);
  FUZZ_CHECK(once("quiet").has_value() == args.quiet);
  const std::string format = once("format").value_or("text");
  FUZZ_CHECK(format == kFormatNames.at(static_cast<std::size_t>(args.format)));
  const std::vector<std::string_view>& locations = given["location"];
  FUZZ_CHECK(std::ranges::equal(locations, args.location));
  for (const auto& [name, values] : given) {
    FUZZ_CHECK(name == "source" || name == "target" || name == "repo" || name == "location" ||
               name == "locations-json" || name == "format" || name == "quiet");
  }
}

// `args` as a command line: values attached by "=", or in the next word where that word would not
// be read as an option, with the options in reverse order (locations keep theirs).
std::vector<std::string> written_back(const Args& args, bool attached) {
  const auto spelled = [&](std::string_view name, std::string_view value) -> std::vector<std::string> {
    const bool own_word = !attached && !value.empty() && !(value.size() > 1 && value.front() == '-');
    if (own_word) {
      return {"--" + std::string(name), std::string(value)};
    }
    return {"--" + std::string(name) + "=" + std::string(value)};
  };
  std::vector<std::vector<std::string>> options;
  options.push_back(spelled("source", args.source));
  options.push_back(spelled("target", args.target));
  if (args.repo) {
    options.push_back(spelled("repo", *args.repo));
  }
  std::vector<std::string> locations;
  for (const std::string& location : args.location) {
    std::ranges::copy(spelled("location", location), std::back_inserter(locations));
  }
  options.push_back(locations);
  if (args.locations_json) {
    options.push_back(spelled("locations-json", *args.locations_json));
  }
  options.push_back(spelled("format", kFormatNames.at(static_cast<std::size_t>(args.format))));
  if (args.quiet) {
    options.push_back({"--quiet"});
  }
  if (!attached) {
    std::ranges::reverse(options);
  }
  std::vector<std::string> words{"kestrin"};
  for (const auto& option : options) {
    words.insert(words.end(), option.begin(), option.end());
  }
  return words;
}

void check_written_back(const Args& args) {
  for (const bool attached : {true, false}) {
    const std::vector<std::string> owned = written_back(args, attached);
    const std::vector<std::string_view> words(owned.begin(), owned.end());
    const Outcome again = parse_command_line(words, {});
    FUZZ_CHECK(std::holds_alternative<Args>(again) && same_args(std::get<Args>(again), args));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> words = split_words(input);
  const Outcome plain = parse_command_line(words, {});
  const Expected expected = expected_outcome(words);
  if (const Args* args = std::get_if<Args>(&plain)) {
    FUZZ_CHECK(expected.kind == Expected::Kind::args);
    check_args(*args, words);
    check_written_back(*args);
  } else {
    check_exit(std::get<ParseExit>(plain), words, expected);
  }
  check_colour(plain, words, input.find('\x1b') != std::string_view::npos);
  return 0;
}
