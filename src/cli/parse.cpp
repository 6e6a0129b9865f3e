// TEMPORARY seam: replaced by the real parser.
#include "cli/parse.hpp"

#include <cstdlib>
#include <string_view>

namespace kestrin {

Args parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--source") args.source = argv[i + 1];
    if (name == "--target") args.target = argv[i + 1];
    if (name == "--repo") args.repo = argv[i + 1];
  }
  return args;
}

}  // namespace kestrin
