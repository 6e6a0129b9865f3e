// The exact help text, shared by the parser's unit tests and the end-to-end tests of the binary.
#pragma once

#include <string>

namespace kestrin::test {

// The help as printed, without colour, by a program started as "dotferry".
inline const std::string kHelpAsDotferry =
    "Copy .env files between worktrees\n"
    "\n"
    "Usage: dotferry [OPTIONS] --source <SOURCE> --target <TARGET>\n"
    "\n"
    "Options:\n"
    "      --source <SOURCE>        \n"
    "      --target <TARGET>        \n"
    "      --repo <REPO>            \n"
    "      --location <PATH>        \n"
    "      --locations-json <JSON>  \n"
    "      --format <FORMAT>        [default: text] [possible values: text, json, boolean]\n"
    "      --quiet                  \n"
    "  -h, --help                   Print help\n"
    "  -V, --version                Print version\n";

}  // namespace kestrin::test
