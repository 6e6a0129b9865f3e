// TEMPORARY seam: replaced by the real discovery.
#include "discovery/discovery.hpp"

namespace kestrin {

bool is_env_file_name(std::string_view name) {
  return name == ".env" || (name.size() > 4 && name.starts_with(".env."));
}

bool same_directory(std::string_view, std::string_view) { return false; }

std::vector<std::string> search_roots(const std::string& source_root, const std::optional<std::string>&) {
  return {source_root};
}

Result<void> discover_and_copy(const std::vector<std::string>&, const std::vector<std::string>&, const std::string&,
                               bool, CopySummary&) {
  return {};
}

}  // namespace kestrin
