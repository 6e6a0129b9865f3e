// parse_args: the command line, its help, version and error texts, and their colouring.
#pragma once

#include "cli/args.hpp"

#include <expected>

namespace kestrin {

// Parses the process's argument words (argv[0] is the invocation path). Help, version and every
// rejected command line are written here; what comes back then is the status the process ends
// with (0 or 2) instead of Args.
std::expected<Args, int> parse_args(int argc, char** argv);

}  // namespace kestrin
