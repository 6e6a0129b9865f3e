// Reporter: the run's progress lines on standard output and the CopySummary they count into.
#pragma once

#include "report/summary.hpp"

#include <string>
#include <string_view>

namespace kestrin {

// Why one file was not copied: an operating-system error, or one of the copy's own refusals.
struct CopyError {
  enum class Kind { system, not_regular_file, leaves_target, destination_changed, hard_linked };
  Kind kind = Kind::system;
  int error = 0;  // the errno, for Kind::system

  static CopyError system(int err) { return {Kind::system, err}; }
  bool operator==(const CopyError&) const = default;
};

// The text shown after "Failed to copy {} to {}: " or "Failed to create directory {}: ".
std::string copy_error_text(const CopyError& error);

// Owns what a run prints while it searches and copies, and counts each copy's outcome. Unless
// `quiet`, each event prints its line at once. Names and paths are shown as given, except on a
// terminal, where their control characters are shown as "?" so that a file name cannot drive it.
class Reporter {
public:
  Reporter(bool quiet, CopySummary& summary);

  bool quiet() const { return quiet_; }

  // "Copying .env files..."
  void banner();
  // One file copied: counted, listed in the summary's files and printed as "Copied {relative}".
  void copied(std::string_view relative);
  // One file not copied because its directory could not be found or made.
  void directory_failed(std::string_view directory, const CopyError& error);
  // One file not copied.
  void copy_failed(std::string_view source, std::string_view destination, const CopyError& error);
  // A location that found no dotenv file in any root ("/" is the whole root).
  void nothing_found(std::string_view location);

private:
  void print(const std::string& line);

  bool quiet_;
  bool terminal_;
  CopySummary& summary_;
};

}  // namespace kestrin
