// RunError: a failure that ends the run, as a chain of messages from the outermost context inward.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace kestrin {

class RunError {
public:
  // A failure with its own message and no cause.
  explicit RunError(std::string message) { chain_.push_back(std::move(message)); }

  // An operating-system failure: its message is the system error text of `err`.
  static RunError system(int err);

  // The messages of the chain: this failure's own first, then each cause in turn.
  const std::vector<std::string>& chain() const { return chain_; }

private:
  friend RunError add_context(RunError error, std::string message);
  friend int report_failure(const RunError& error);
  std::vector<std::string> chain_;
};

// A failure whose own message is `message` and whose cause is `error`.
RunError add_context(RunError error, std::string message);

// A failure of `error_message` caused by the system error `err`.
RunError system_error_with_message(int err, std::string error_message);

template <typename T>
using Result = std::expected<T, RunError>;

// The report for standard error: "Error: " and the first message, then, when there are causes, an
// empty line, "Caused by:" and the causes (indented by four, or numbered when more than one).
std::string format_report(const RunError& error);

// Writes the report to standard error (a failed write is ignored; on a terminal, control characters
// in the messages are shown as "?") and returns the run's exit status, 1.
int report_failure(const RunError& error);

}  // namespace kestrin
