// copy_env_file: copy one matched dotenv file into the target, print its line and count the outcome.
#pragma once

#include "report/summary.hpp"

#include <string_view>

namespace kestrin {

// Creates the destination's missing directories, then replaces the destination with the source's
// contents and exact permission bits without ever leaving it half-written. Adds 1 to exactly one of
// `summary.copied` and `summary.failed`, and unless `quiet` prints "Copied {relative}" or the failure.
void copy_env_file(std::string_view source, std::string_view destination, std::string_view relative,
                   CopySummary& summary, bool quiet);

}  // namespace kestrin
