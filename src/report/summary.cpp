/*
 * Turns a CopySummary into the chosen output form and prints it through sys::print_stdout. The
 * JSON form passes each file name through json_string, while the text and boolean forms use only
 * the counts.
 */
#include "report/summary.hpp"

#include "sys/output.hpp"

#include <fmt/format.h>

namespace kestrin {

std::string json_string(std::string_view text) {
  // The characters JSON has a short escape for, and the letter each is escaped with.
  constexpr std::string_view kEscaped = "\"\\\b\t\n\f\r";
  // Parallel to kEscaped: both must keep the same length and order. A newline is found at index 4,
  // where this string holds 'n'.
  constexpr std::string_view kLetters = "\"\\btnfr";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // Looked up before the range check below, since five of these characters are also under 0x20
    // and would otherwise get the long form.
    if (const std::size_t at = kEscaped.find(c); at != std::string_view::npos) {
      out.append(1, '\\').append(1, kLetters[at]);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string summary_json(const CopySummary& summary) {
  // Built in memory and written whole, so a reader never sees half a summary.
  std::string out;
  out.reserve(128);
  // Doubled braces are fmt's escape for a literal one.
  out += fmt::format(R"({{"copied":{},"failed":{},"files":[)", summary.copied, summary.failed);
  for (std::size_t i = 0; i < summary.files.size(); ++i) {
    out.append(i > 0 ? "," : "").append(json_string(summary.files[i]));
  }
  out += "]}";
  return out;
}

void print_summary(const CopySummary& summary, OutputFormat format, bool quiet) {
  switch (format) {
    case OutputFormat::text:
      if (!quiet) {
        sys::print_stdout(summary.copied > 0 ? fmt::format("Environment files copied ({}).\n", summary.copied)
                                             : std::string("No environment files copied.\n"));
        if (summary.failed > 0) {
          sys::print_stdout(fmt::format("Copy failures: {}\n", summary.failed));
        }
      }
      break;
    case OutputFormat::json: sys::print_stdout(summary_json(summary) + "\n"); break;
    // Failures don't count here: one copy and three failures still print true.
    case OutputFormat::boolean: sys::print_stdout(summary.copied > 0 ? "true\n" : "false\n"); break;
  }
}

}  // namespace kestrin
