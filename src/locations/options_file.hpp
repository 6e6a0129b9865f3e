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
// file is missing, unreadable, not a regular file (links followed), over 1 MiB, not UTF-8, not
// accepted, or has no list. Never fails, never prints.
std::optional<std::vector<std::string>> read_options_file(std::string_view repo_root);

// The options file's text read strictly: an object whose one `copy_locations` member, if present,
// is null or an array of strings (every other member is ignored, however deeply it nests), or an
// array holding exactly that value alone. Nothing when the text is not accepted.
std::optional<OptionsConfig> parse_options_json(std::string_view text);

}  // namespace kestrin
