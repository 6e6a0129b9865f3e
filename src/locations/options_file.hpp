// read_options_file: the copy locations a repository fixes in .velmora/options.json, read strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

struct OptionsConfig {
  std::optional<std::vector<std::string>> copy_locations;
};

// The `copy_locations` list of <repo_root>/.velmora/options.json, possibly empty; nothing when the
// file is missing, unreadable, not UTF-8, not accepted, or has no list. Never fails, never prints.
std::optional<std::vector<std::string>> read_options_file(std::string_view repo_root);

}  // namespace kestrin
