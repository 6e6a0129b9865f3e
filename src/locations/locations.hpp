// resolve_locations: the ordered list of copy locations, from the command line, the options file or the default.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// The location list for a run: from `locations_json` when given, else from `location` when not
// empty, else from the options file under `repo_root`, else "/"; then normalised. Never fails and
// never prints: unusable input silently gives the default.
std::vector<std::string> resolve_locations(const std::optional<std::string>& locations_json,
                                           const std::vector<std::string>& location,
                                           const std::optional<std::string>& repo_root);

// Trims each value (valid UTF-8) of Unicode white space, drops blanks and later duplicates, and
// puts "/" in front unless it was given, in which case it keeps the place of its first occurrence.
std::vector<std::string> normalize_locations(const std::vector<std::string>& locations);

// The strings of a `--locations-json` text: one JSON array of strings, nothing but JSON white
// space around it, valid UTF-8 throughout. Nothing when the text is not accepted.
std::optional<std::vector<std::string>> parse_locations_json(std::string_view text);

}  // namespace kestrin
