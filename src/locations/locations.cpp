// TEMPORARY seam: replaced by the real resolution.
#include "locations/locations.hpp"

namespace kestrin {

std::vector<std::string> resolve_locations(const std::optional<std::string>&, const std::vector<std::string>&,
                                           const std::optional<std::string>&) {
  return {"/"};
}

std::vector<std::string> normalize_locations(std::vector<std::string> locations) { return locations; }

}  // namespace kestrin
