#include "cli/command_line.hpp"

#include "cli/jaro.hpp"
#include "cli/styled_text.hpp"
#include "sys/exit_status.hpp"
#include "sys/path.hpp"
#include "sys/utf8.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace kestrin {

namespace {

constexpr std::string_view kCommandName = "kestrin";
constexpr std::string_view kDescription = "Copy .env files between worktrees";

// What an option's value must be: none (a flag), a path (any non-empty bytes), UTF-8 text (the
// empty word included) or one of the format names.
enum class ValueKind { none, path, text, format };

struct OptionDef {
  std::string_view name;        // the long name, without "--"
  std::string_view value_name;  // empty for flags
  ValueKind kind;
  char short_name;  // '\0' when the option has only its long form
  std::string_view help;
};

// Indexes into kOptions.
enum Option : std::size_t { kSource, kTarget, kRepo, kLocation, kLocationsJson, kFormat, kQuiet, kHelp, kVersion };

// Definition order: the order of the help's lines and of the candidates for suggestions.
constexpr std::array<OptionDef, 9> kOptions{{
    {"source", "SOURCE", ValueKind::path, '\0', ""},
    {"target", "TARGET", ValueKind::path, '\0', ""},
    {"repo", "REPO", ValueKind::path, '\0', ""},
    {"location", "PATH", ValueKind::text, '\0', ""},
    {"locations-json", "JSON", ValueKind::text, '\0', ""},
    {"format", "FORMAT", ValueKind::format, '\0', ""},
    {"quiet", "", ValueKind::none, '\0', ""},
    {"help", "", ValueKind::none, 'h', "Print help"},
    {"version", "", ValueKind::none, 'V', "Print version"},
}};

// In OutputFormat order; the first is the default.
constexpr std::array<std::string_view, 3> kFormatNames{"text", "json", "boolean"};

// An option as usage lines and the help show it: the long name bold, the value name plain.
StyledText styled_option(std::size_t option) {
  const OptionDef& def = kOptions[option];
  StyledText out;
  out.add("--" + std::string(def.name), Style::bold);
  if (!def.value_name.empty()) {
    out.add(" <" + std::string(def.value_name) + ">");
  }
  return out;
}

// The same without styles, as error messages quote it: "--source <SOURCE>".
std::string display_form(std::size_t option) { return styled_option(option).render(false); }

// The last component of the invocation path when it has one and it is UTF-8, else the command name.
std::string program_name(std::span<const std::string_view> words) {
  const auto components = words.empty() ? std::vector<std::string_view>{} : sys::path_components(words.front());
  if (components.empty() || components.back() == ".." || !sys::is_valid_utf8(components.back())) {
    return std::string(kCommandName);
  }
  return std::string(components.back());
}

// The candidate most like `word` scoring above 0.7; the later candidate wins a tie.
template <std::size_t N>
std::optional<std::size_t> most_similar(std::string_view word, const std::array<std::string_view, N>& candidates) {
  std::optional<std::size_t> best;
  double best_score = 0.7;
  for (std::size_t i = 0; i < N; ++i) {
    const double score = jaro_similarity(word, candidates[i]);
    if (score > best_score || (best && score == best_score)) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

// A word that starts with "-" and is longer than "-" is always read as an option, never as a value.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// The byte length of the UTF-8 character `text` starts with, or 0 when it starts ill-formed.
std::size_t first_character_length(std::string_view text) {
  for (std::size_t length = 1; length <= std::min<std::size_t>(4, text.size()); ++length) {
    if (sys::is_valid_utf8(text.substr(0, length))) {
      return length;
    }
  }
  return 0;
}

class Parser {
public:
  Parser(std::span<const std::string_view> words, Colour colour, Terminals terminals)
      : words_(words), colour_(colour), terminals_(terminals), program_(program_name(words)) {}

  std::variant<Args, ParseExit> parse();

private:
  std::optional<ParseExit> read_long(std::size_t& index);
  std::optional<ParseExit> read_short(std::string_view word);
  std::optional<ParseExit> read_flag(std::size_t option);
  std::optional<ParseExit> take_value(std::size_t option, std::string_view value);
  bool given(std::size_t option) const { return std::ranges::find(given_, option) != given_.end(); }

  ParseExit help() const;
  ParseExit missing_required() const;
  ParseExit unexpected_argument(std::string_view word, bool full, std::optional<std::size_t> similar = {}) const;
  ParseExit undefined_long(std::string_view name) const;
  ParseExit value_required(std::size_t option) const;
  ParseExit invalid_format(std::string_view value) const;
  ParseExit repeated(std::size_t option) const;
  ParseExit unexpected_value(std::size_t option, std::string_view value) const;

  StyledText full_usage() const;
  StyledText given_usage(std::optional<std::size_t> extra = std::nullopt) const;
  ParseExit error(const StyledText& body, const std::optional<StyledText>& usage) const;

  std::span<const std::string_view> words_;
  Colour colour_;
  Terminals terminals_;
  std::string program_;
  Args args_;
  std::vector<std::size_t> given_;  // options given explicitly, in order of first appearance
};

std::variant<Args, ParseExit> Parser::parse() {
  for (std::size_t index = 1; index < words_.size(); ++index) {
    const std::string_view word = words_[index];
    if (word == "--") {
      // Options end here, and no option takes the words that follow.
      if (index + 1 < words_.size()) {
        return unexpected_argument(sys::to_text(words_[index + 1]), true);
      }
      break;
    }
    if (!looks_like_option(word)) {
      return unexpected_argument(sys::to_text(word), true);
    }
    if (auto exit = word.starts_with("--") ? read_long(index) : read_short(word)) {
      return std::move(*exit);
    }
  }
  if (!given(kSource) || !given(kTarget)) {
    return missing_required();
  }
  return std::move(args_);
}

std::optional<ParseExit> Parser::read_long(std::size_t& index) {
  const std::string_view body = words_[index].substr(2);
  const std::size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  std::optional<std::string_view> value;
  if (equals != std::string_view::npos) {
    value = body.substr(equals + 1);
  }
  const auto found = std::ranges::find(kOptions, name, &OptionDef::name);
  if (found == kOptions.end()) {
    return undefined_long(sys::to_text(name));
  }
  const auto option = static_cast<std::size_t>(found - kOptions.begin());
  if (found->kind == ValueKind::none) {
    if (value) {
      return unexpected_value(option, sys::to_text(*value));
    }
    return read_flag(option);
  }
  if (!value && index + 1 < words_.size() && !looks_like_option(words_[index + 1])) {
    value = words_[++index];
  }
  if (!value) {
    return value_required(option);
  }
  return take_value(option, *value);
}

// Short options are only -h and -V, neither taking a value, so the first letter of a word of
// short options decides: help, version, or an error naming that letter.
std::optional<ParseExit> Parser::read_short(std::string_view word) {
  const std::string_view letters = word.substr(1);
  const std::size_t length = first_character_length(letters);
  if (length == 0) {
    // From the first ill-formed byte on, the rest of the word cannot be split into letters.
    return unexpected_argument(fmt::format("-{}", sys::to_text(letters)), true);
  }
  const std::string_view letter = letters.substr(0, length);
  for (const std::size_t option : {kHelp, kVersion}) {
    if (letter.size() == 1 && letter.front() == kOptions[option].short_name) {
      return read_flag(option);
    }
  }
  return unexpected_argument(fmt::format("-{}", letter), true);
}

std::optional<ParseExit> Parser::read_flag(std::size_t option) {
  if (option == kHelp) {
    return help();
  }
  if (option == kVersion) {
    return ParseExit{kExitSuccess, ParseExit::Stream::out, std::string(kCommandName) + " " KESTRIN_VERSION "\n"};
  }
  if (given(option)) {
    return repeated(option);
  }
  given_.push_back(option);
  args_.quiet = true;
  return std::nullopt;
}

std::optional<ParseExit> Parser::take_value(std::size_t option, std::string_view value) {
  if (option != kLocation && given(option)) {
    return repeated(option);
  }
  if (value.empty() && kOptions[option].kind != ValueKind::text) {
    return value_required(option);  // a path or a format name is never empty
  }
  switch (kOptions[option].kind) {
    case ValueKind::path:
      (option == kSource ? args_.source : option == kTarget ? args_.target : args_.repo.emplace()) = value;
      break;
    case ValueKind::text:
      if (!sys::is_valid_utf8(value)) {
        return error(StyledText().add("invalid UTF-8 was detected in one or more arguments"), full_usage());
      }
      if (option == kLocation) {
        args_.location.emplace_back(value);
      } else {
        args_.locations_json = std::string(value);
      }
      break;
    case ValueKind::format: {
      const auto name = std::ranges::find(kFormatNames, value);
      if (name == kFormatNames.end()) {
        return invalid_format(sys::to_text(value));
      }
      args_.format = static_cast<OutputFormat>(name - kFormatNames.begin());
      break;
    }
    case ValueKind::none: break;
  }
  if (!given(option)) {
    given_.push_back(option);
  }
  return std::nullopt;
}

ParseExit Parser::help() const {
  StyledText text;
  text.add(kDescription).add("\n\n").add("Usage:", Style::bold_underline).add(" ").append(full_usage());
  text.add("\n\n").add("Options:", Style::bold_underline).add("\n");
  // Help texts start in one column: past the widest option entry, the short-form field and margins.
  std::size_t widest = 0;
  for (std::size_t option = 0; option < kOptions.size(); ++option) {
    widest = std::max(widest, display_form(option).size());
  }
  const std::size_t help_column = 2 + 4 + widest + 2;
  for (std::size_t option = 0; option < kOptions.size(); ++option) {
    const OptionDef& def = kOptions[option];
    text.add("  ");
    if (def.short_name != '\0') {
      text.add(std::string{'-', def.short_name}, Style::bold).add(", ");
    } else {
      text.add("    ");
    }
    text.append(styled_option(option));
    text.add(std::string(help_column - 6 - display_form(option).size(), ' '));
    text.add(def.help);
    if (def.kind == ValueKind::format) {
      text.add(fmt::format("[default: {}] [possible values: {}]", kFormatNames.front(), fmt::join(kFormatNames, ", ")));
    }
    text.add("\n");
  }
  return {kExitSuccess, ParseExit::Stream::out, text.render(colour_.out, terminals_.out)};
}

StyledText Parser::full_usage() const {
  StyledText usage;
  usage.add_words(program_, Style::bold).add(" [OPTIONS] ");
  usage.append(styled_option(kSource)).add(" ").append(styled_option(kTarget));
  return usage;
}

// The usage of what was given: --source and --target, then each other option given, and `extra`,
// once each.
StyledText Parser::given_usage(std::optional<std::size_t> extra) const {
  std::vector<std::size_t> options{kSource, kTarget};
  options.insert(options.end(), given_.begin(), given_.end());
  if (extra) {
    options.push_back(*extra);
  }
  StyledText usage;
  usage.add_words(program_, Style::bold);
  for (auto option = options.begin(); option != options.end(); ++option) {
    if (std::find(options.begin(), option, *option) == option) {
      usage.add(" ").append(styled_option(*option));
    }
  }
  return usage;
}

// "error: " and `body` (the message and any lines that belong to it), the usage line when there is
// one, and the pointer to the help.
ParseExit Parser::error(const StyledText& body, const std::optional<StyledText>& usage) const {
  StyledText text;
  text.add("error:", Style::bold_red).add(" ").append(body);
  if (usage) {
    text.add("\n\n").add("Usage:", Style::bold_underline).add(" ").append(*usage);
  }
  text.add("\n\nFor more information, try '").add("--help", Style::bold).add("'.\n");
  return {kExitUsage, ParseExit::Stream::err, text.render(colour_.err, terminals_.err)};
}

void add_tip(StyledText& body, std::string_view kind, std::string_view suggestion) {
  body.add("\n\n  ").add("tip:", Style::green).add(" a similar " + std::string(kind) + " exists: '");
  body.add(suggestion, Style::green).add("'");
}

void add_possible_formats(StyledText& body) {
  body.add("\n  [possible values: ");
  for (std::size_t i = 0; i < kFormatNames.size(); ++i) {
    body.add(i == 0 ? "" : ", ").add(kFormatNames[i], Style::green);
  }
  body.add("]");
}

ParseExit Parser::missing_required() const {
  StyledText body;
  body.add("the following required arguments were not provided:");
  for (const std::size_t option : {kSource, kTarget}) {
    if (!given(option)) {
      body.add("\n  ").add(display_form(option), Style::green);
    }
  }
  return error(body, given_usage());  // the missing ones are --source and --target, always shown
}

// With `similar`, a tip names that option, which the usage line shows as if it had been given.
ParseExit Parser::unexpected_argument(std::string_view word, bool full, std::optional<std::size_t> similar) const {
  StyledText body;
  body.add("unexpected argument '").add_words(word, Style::yellow).add("' found");
  if (similar) {
    add_tip(body, "argument", "--" + std::string(kOptions[*similar].name));
  }
  return error(body, full ? full_usage() : given_usage(similar));
}

ParseExit Parser::undefined_long(std::string_view name) const {
  std::array<std::string_view, kOptions.size()> names;
  std::ranges::transform(kOptions, names.begin(), &OptionDef::name);
  const std::optional<std::size_t> suggestion = most_similar(name, names);
  return unexpected_argument("--" + std::string(name), given_.empty() && !suggestion, suggestion);
}

ParseExit Parser::value_required(std::size_t option) const {
  StyledText body;
  body.add("a value is required for '").add(display_form(option), Style::bold).add("' but none was supplied");
  if (kOptions[option].kind == ValueKind::format) {
    add_possible_formats(body);
  }
  return error(body, std::nullopt);
}

ParseExit Parser::invalid_format(std::string_view value) const {
  StyledText body;
  body.add("invalid value '").add_words(value, Style::yellow).add("' for '");
  body.add(display_form(kFormat), Style::bold).add("'");
  add_possible_formats(body);
  if (const auto suggestion = most_similar(value, kFormatNames)) {
    add_tip(body, "value", kFormatNames[*suggestion]);
  }
  return error(body, std::nullopt);
}

ParseExit Parser::repeated(std::size_t option) const {
  StyledText body;
  body.add("the argument '").add(display_form(option), Style::yellow).add("' cannot be used multiple times");
  return error(body, full_usage());
}

ParseExit Parser::unexpected_value(std::size_t option, std::string_view value) const {
  StyledText body;
  body.add("unexpected value '").add_words(value, Style::yellow).add("' for '");
  body.add(display_form(option), Style::bold).add("' found; no more were expected");
  return error(body, given_usage(option));
}

}  // namespace

std::variant<Args, ParseExit> parse_command_line(std::span<const std::string_view> words, Colour colour,
                                                 Terminals terminals) {
  return Parser(words, colour, terminals).parse();
}

}  // namespace kestrin
