// The run driver: one run from the parsed command line to the exit status.
#pragma once

#include "error/run_error.hpp"

#include <string>
#include <string_view>

namespace kestrin {

// `path` unchanged when absolute, else appended to the working directory (which is asked for only
// then). Lexical only: nothing is resolved or tested. Fails with the error of getcwd().
Result<std::string> make_absolute(std::string_view path);

// Parses the command line and carries the run through to its end; returns the exit status.
int run_main(int argc, char** argv);

}  // namespace kestrin
