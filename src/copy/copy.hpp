// copy_env_file: copy one matched dotenv file into the target, print its line and count the outcome.
#pragma once

#include "report/summary.hpp"

#include <string_view>

namespace kestrin {

// Creates the destination's missing directories, then replaces the destination (the file at the end
// of its symbolic links) with the source's contents and exact permission bits, never leaving it
// half-written; FIFOs and devices, and files that can be written but not replaced, are written in
// place. A destination that is the source itself is left alone and counts as copied. Adds 1 to
// exactly one of `summary.copied` and `summary.failed`, and unless `quiet` prints "Copied {relative}"
// or the failure. Paths may be longer than PATH_MAX.
void copy_env_file(std::string_view source, std::string_view destination, std::string_view relative,
                   CopySummary& summary, bool quiet);

}  // namespace kestrin
