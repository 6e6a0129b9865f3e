// Reporter: the run's progress lines on standard output and the CopySummary they count into.
#pragma once

#include "copy/outcome.hpp"
#include "report/summary.hpp"
#include "sys/path.hpp"

#include <string>
#include <string_view>

namespace kestrin {

// Owns what a run prints while it searches and copies, and counts each copy's outcome. Unless
// `quiet`, each event prints its line at once. Names and paths are shown as given, except on a
// terminal, where their control characters are shown as "?" so that a file name cannot drive it.
class Reporter {
public:
  Reporter(bool quiet, CopySummary& summary);

  // "Copying .env files..."
  void banner();
  // One file copied: counted, listed in the summary's files and printed as "Copied {relative}".
  void copied(std::string_view relative);
  // Counts one copy's outcome and prints its line, for the file at `relative` below its search
  // root. The paths a failure line shows are built only for that line: `source_path()` gives the
  // source's, and the destination is `target_root` joined with `relative`.
  template <typename SourcePath>
  void copy_outcome(const CopyOutcome& outcome, std::string_view relative, std::string_view target_root,
                    const SourcePath& source_path) {
    if (outcome) {
      copied(relative);
    } else {
      failed(outcome.error(), source_path(), sys::join_path(target_root, relative));
    }
  }
  // A location that found no dotenv file in any root ("/" is the whole root).
  void nothing_found(std::string_view location);

private:
  // One file not copied: "Failed to create directory {}: " with the destination's directory when
  // that could not be found or made, else "Failed to copy {} to {}: ".
  void failed(const CopyFailure& failure, std::string_view source, std::string_view destination);
  void print(const std::string& line);

  bool quiet_;
  bool terminal_;
  CopySummary& summary_;
};

}  // namespace kestrin
