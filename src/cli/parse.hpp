// parse_args: the command line, its help, version and error texts, and their colouring.
#pragma once

#include "cli/args.hpp"

namespace kestrin {

// Parses the process's argument words (argv[0] is the invocation path). Help, version and every
// rejected command line are written and end the process (status 0 or 2) instead of returning.
Args parse_args(int argc, char** argv);

}  // namespace kestrin
