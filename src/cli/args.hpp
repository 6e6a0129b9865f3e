// Args: the command line once parsed, as the rest of the run sees it.
#pragma once

#include "report/summary.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kestrin {

struct Args {
  std::string source;  // path bytes, never empty
  std::string target;  // path bytes, never empty
  std::optional<std::string> repo;
  std::vector<std::string> location;  // UTF-8, in command-line order
  std::optional<std::string> locations_json;  // UTF-8
  OutputFormat format = OutputFormat::text;
  bool quiet = false;
};

}  // namespace kestrin
