// CopySummary, OutputFormat and the summary that ends a completed run on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// The form of the summary; in the order the command line lists them, the first the default.
enum class OutputFormat { text, json, boolean };

struct CopySummary {
  std::uint64_t copied = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> files;  // relative path of each successful copy, as text, in copy order
};

// `text` (valid UTF-8) as a JSON string literal: quotes, backslash and control characters escaped
// (short forms where JSON has them, else lower-case \u00xx); "/" and everything else raw.
std::string json_string(std::string_view text);

// The compact one-line JSON form of `summary`, without the trailing newline.
std::string summary_json(const CopySummary& summary);

// Prints the summary in `format`: text (only when not quiet), json or boolean (always).
void print_summary(const CopySummary& summary, OutputFormat format, bool quiet);

}  // namespace kestrin
