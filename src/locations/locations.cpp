#include "locations/locations.hpp"

#include "locations/options_file.hpp"
#include "locations/strict_json.hpp"
#include "sys/utf8.hpp"

#include <unordered_set>
#include <utility>

namespace kestrin {

namespace {

constexpr std::string_view root_location = "/";

// A list that can be used as it is: present and not empty. Everything else means the default.
std::vector<std::string> usable_or_default(std::optional<std::vector<std::string>> list) {
  if (list && !list->empty()) {
    return std::move(*list);
  }
  return {std::string(root_location)};
}

// The first source that applies decides alone: a later one is not even looked at, so a rejected
// JSON text or a stray --location never lets the options file be opened.
std::vector<std::string> candidate_locations(const std::optional<std::string>& locations_json,
                                             const std::vector<std::string>& location,
                                             const std::optional<std::string>& repo_root) {
  if (locations_json) {
    return usable_or_default(parse_locations_json(*locations_json));
  }
  if (!location.empty()) {
    return location;
  }
  if (!repo_root) {
    return {std::string(root_location)};
  }
  return usable_or_default(read_options_file(*repo_root));
}

}  // namespace

std::vector<std::string> resolve_locations(const std::optional<std::string>& locations_json,
                                           const std::vector<std::string>& location,
                                           const std::optional<std::string>& repo_root) {
  return normalize_locations(candidate_locations(locations_json, location, repo_root));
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
