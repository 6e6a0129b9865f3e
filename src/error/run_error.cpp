/*
 * Keeps a failure as a list of messages, outermost first, and lays it out as the text for standard
 * error. Wrapping inserts at the front, so the root cause stays last; the report takes the front
 * as its headline and the rest as causes.
 */
#include "error/run_error.hpp"

#include "sys/error_text.hpp"
#include "sys/exit_status.hpp"
#include "sys/output.hpp"
#include "sys/utf8.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <string_view>

namespace kestrin {

RunError RunError::system(int err) { return RunError(sys::system_error_text(err)); }

RunError add_context(RunError error, std::string message) {
  error.chain_.insert(error.chain_.begin(), std::move(message));
  return error;
}

RunError system_error_with_message(int err, std::string error_message) {
  return add_context(RunError::system(err), std::move(error_message));
}

namespace {

// Appends `message`, putting `indent` after each line break so continuation lines line up.
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
  for (const char c : message) {
    out += c;
    if (c == '\n') {
      out += indent;
    }
  }
}

}  // namespace

std::string format_report(const RunError& error) {
  const auto& chain = error.chain();
  std::string out = "Error: " + chain.front();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    if (chain.size() == 2) {
      out += "\n    ";
      append_indented(out, chain[1], "    ");
    } else {
      for (std::size_t i = 1; i < chain.size(); ++i) {
        // The number is right-aligned in five columns and ": " makes seven, the indent that
        // continuation lines get below: i = 1 gives "    0: ", i = 11 gives "   10: ".
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, chain[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

int report_failure(const RunError& error) {
  if (::isatty(STDERR_FILENO) == 1) {
    // Messages carry paths, and a path's control characters must not reach the terminal raw.
    RunError shown = error;
    // Converted message by message before layout, so the report's own line breaks never pass
    // through for_terminal.
    for (std::string& message : shown.chain_) {
      message = sys::for_terminal(message);
    }
    sys::write_all(STDERR_FILENO, format_report(shown));
  } else {
    sys::write_all(STDERR_FILENO, format_report(error));
  }
  return kExitFailure;
}

}  // namespace kestrin
