#include "locations/locations.hpp"

#include "locations/options_file.hpp"
#include "locations/strict_json.hpp"
#include "sys/utf8.hpp"

#include <unordered_set>

namespace kestrin {

constexpr std::string_view root_location = "/";

std::vector<std::string> resolve_locations(const std::optional<std::string>& locations_json,
                                           const std::vector<std::string>& location,
                                           const std::optional<std::string>& repo_root) {
  // The first source that applies decides alone: a later one is not even looked at, so a rejected
  // JSON text or a stray --location never lets the options file be opened. What it gives unusable
  // (nothing, or an empty list) leaves the list empty, which normalises to "/" alone.
  std::vector<std::string> list;
  if (locations_json) {
    list = parse_locations_json(*locations_json).value_or(std::vector<std::string>{});
  } else if (!location.empty()) {
    list = location;
  } else if (repo_root) {
    list = read_options_file(*repo_root).value_or(std::vector<std::string>{});
  }
  return normalize_locations(list);
}

std::vector<std::string> normalize_locations(const std::vector<std::string>& locations) {
  std::vector<std::string> normalized;
  // Views into `locations`, which is not changed while they live.
  std::unordered_set<std::string_view> seen;
  bool root_given = false;
  for (const std::string& value : locations) {
    const std::string_view trimmed = sys::trim_unicode_space(value);
    if (trimmed.empty()) {
      continue;
    }
    root_given = root_given || trimmed == root_location;
    if (seen.insert(trimmed).second) {
      normalized.emplace_back(trimmed);
    }
  }
  // Every run searches the whole root; where the user put "/" in the list, it stays there.
  if (!root_given) {
    normalized.emplace(normalized.begin(), root_location);
  }
  return normalized;
}

std::optional<std::vector<std::string>> parse_locations_json(std::string_view text) {
  if (!sys::is_valid_utf8(text)) {
    return std::nullopt;
  }
  StrictJsonReader reader(text);
  std::vector<std::string> locations;
  if (!reader.read_string_array(locations) || !reader.at_end()) {
    return std::nullopt;
  }
  return locations;
}

}  // namespace kestrin
