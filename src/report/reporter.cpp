#include "report/reporter.hpp"

#include "sys/error_text.hpp"
#include "sys/output.hpp"
#include "sys/utf8.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace kestrin {

namespace {

// The text shown after "Failed to copy {} to {}: " or "Failed to create directory {}: ".
std::string copy_error_text(const CopyError& error) {
  switch (error.kind) {
    case CopyError::Kind::not_regular_file:
      return "the source path is neither a regular file nor a symlink to a regular file";
    case CopyError::Kind::leaves_target:
      // A link in the target (which arrives with a checked-out branch) must not make a copy write
      // anywhere outside the target worktree.
      return "a symbolic link leads outside the target";
    case CopyError::Kind::destination_changed:
      // Another process replaced the destination between its check and its open: what is there
      // now was never checked, so it is not written.
      return "the destination changed while it was copied";
    case CopyError::Kind::hard_linked:
      // Written in place, a file with other names would change under all of them, and one of them
      // may lie outside the target.
      return "the destination has other hard links and cannot be written in place";
    case CopyError::Kind::too_large_in_place: return "the source is over 64 MiB and cannot be written in place";
    case CopyError::Kind::system: break;
  }
  return sys::system_error_text(error.error);
}

}  // namespace

Reporter::Reporter(bool quiet, CopySummary& summary)
    : quiet_(quiet), terminal_(::isatty(STDOUT_FILENO) == 1), summary_(summary) {}

void Reporter::print(const std::string& line) {
  sys::print_stdout(terminal_ ? sys::for_terminal(line) + "\n" : line + "\n");
}

void Reporter::banner() {
  if (!quiet_) {
    print("Copying .env files...");
  }
}

void Reporter::copied(std::string_view relative) {
  summary_.copied += 1;
  summary_.files.push_back(sys::to_text(relative));
  if (!quiet_) {
    print("Copied " + summary_.files.back());
  }
}

void Reporter::failed(const CopyFailure& failure, std::string_view source, std::string_view destination) {
  summary_.failed += 1;
  if (quiet_) {
    return;
  }
  const std::string why = copy_error_text(failure.error);
  if (failure.step == CopyFailure::Step::directory) {
    print(fmt::format("Failed to create directory {}: {}", sys::to_text(sys::split_last(destination).parent), why));
  } else {
    print(fmt::format("Failed to copy {} to {}: {}", sys::to_text(source), sys::to_text(destination), why));
  }
}

void Reporter::nothing_found(std::string_view location) {
  if (!quiet_) {
    print(location == "/" ? std::string("No .env files found in any root.")
                          : "No .env files found for " + std::string(location));
  }
}

}  // namespace kestrin
