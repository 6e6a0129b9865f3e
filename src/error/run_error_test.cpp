/*
 * Pins the exact text of failure reports and the value behaviour of wrapping. A table pairs
 * ready-made failures with their full reports, from no cause to eleven, since the layout changes
 * at one cause and again at two. The second test looks at the chains themselves and prints
 * nothing.
 */
#include "error/run_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kestrin {
namespace {

// A failure whose first message is `messages[0]` and whose causes are the rest, in order.
RunError chain_of(const std::vector<std::string>& messages) {
  // The last message is the innermost cause, so it starts the chain and the others are wrapped
  // around it from back to front. `messages` must not be empty, as back() is called on it.
  RunError error(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) {
    error = add_context(std::move(error), *it);
  }
  return error;
}

TEST(RunError, ReportLayoutForEachNumberOfCauses) {
  struct Case {
    RunError error;
    std::string report;
  };
  // "Top" and eleven causes, numbered 0 to 10: the two-digit number takes one leading space fewer,
  // which keeps the colons in one column.
  std::vector<std::string> eleven{"Top"};
  std::string eleven_report = "Error: Top\n\nCaused by:\n";
  for (int i = 0; i < 11; ++i) {
    eleven.push_back("cause " + std::to_string(i));
    eleven_report += (i < 10 ? "    " : "   ") + std::to_string(i) + ": cause " + std::to_string(i) + "\n";
  }
  const Case cases[] = {
      {RunError::system(ENOENT), "Error: No such file or directory (os error 2)\n"},
      // The first message is written as it is, line breaks and all.
      {RunError("first\nsecond"), "Error: first\nsecond\n"},
      {add_context(RunError::system(EACCES), "Failed to read directory /w/app/config"),
       "Error: Failed to read directory /w/app/config\n\nCaused by:\n    Permission denied (os error 13)\n"},
      {add_context(system_error_with_message(
                       EACCES, "IO error for operation on /w/app/private: Permission denied (os error 13)"),
                   "Failed to read directory entry"),
       "Error: Failed to read directory entry\n\nCaused by:\n"
       "    0: IO error for operation on /w/app/private: Permission denied (os error 13)\n"
       "    1: Permission denied (os error 13)\n"},
      {chain_of(eleven), eleven_report},
      // Continuation lines of a cause line up under its text: four spaces alone, seven when numbered.
      {chain_of({"Top\nline", "one\ntwo\nthree"}), "Error: Top\nline\n\nCaused by:\n    one\n    two\n    three\n"},
      {chain_of({"Top", "a\nb", "c"}), "Error: Top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_report(c.error), c.report);
  }
}

TEST(RunError, ContextLeavesTheWrappedChainUnchanged) {
  const RunError inner = add_context(RunError::system(ENOENT), "inner");
  // `inner` is passed as an lvalue, so add_context works on a copy; the last expectation would
  // fail if wrapping reached the caller's object.
  const RunError outer = add_context(inner, "outer");
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"outer", "inner", "No such file or directory (os error 2)"}));
  EXPECT_EQ(inner.chain(), (std::vector<std::string>{"inner", "No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace kestrin
