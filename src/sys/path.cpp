#include "sys/path.hpp"

#include <algorithm>

namespace kestrin::sys {

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty() || b.starts_with('/')) {
    return std::string(b);
  }
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  if (!a.ends_with('/')) {
    out += '/';
  }
  out.append(b);
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    const std::string_view name = path.substr(pos, end - pos);
    if (!name.empty() && name != ".") {
      out.push_back(name);
    }
    pos = end + 1;
  }
  return out;
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
  const auto p = path_components(path);
  const auto q = path_components(prefix);
  return q.size() <= p.size() && std::equal(q.begin(), q.end(), p.begin());
}

bool same_components(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

}  // namespace kestrin::sys
