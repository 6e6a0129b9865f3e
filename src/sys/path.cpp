/*
 * Cuts and joins paths purely by their bytes, so ".." and symbolic links are never resolved.
 * Joining builds a new string, while the splitting functions return views, into the caller's path
 * or onto string literals, so that path must outlive them. Component comparison goes through the
 * component list.
 */
#include "sys/path.hpp"

#include <algorithm>

namespace kestrin::sys {

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty() || b.starts_with('/')) {
    return std::string(b);
  }
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).append(a.ends_with('/') ? "" : "/").append(b);
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // A path that is empty or ends in "/" takes a last turn with pos equal to its size: the name is
  // empty and dropped.
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view name = path.substr(pos, end - pos);
    if (!name.empty() && name != ".") {
      out.push_back(name);
    }
    pos = end + 1;
  }
  return out;
}

bool same_components(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool lies_below(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) {
    return !path.empty();
  }
  if (prefix == "/") {
    return path.size() > 1 && path.front() == '/';
  }
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

PathSplit split_last(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) {
    return {path.empty() ? "" : "/", "."};
  }
  const std::size_t slash = path.rfind('/', end);
  if (slash == std::string_view::npos) {
    return {"", path.substr(0, end + 1)};
  }
  // In "/w//x" the slash found is at 3 and the last other byte before it at 1, so the parent is
  // "/w".
  const std::size_t parent_end = path.find_last_not_of('/', slash);
  return {parent_end == std::string_view::npos ? "/" : path.substr(0, parent_end + 1),
          path.substr(slash + 1, end - slash)};
}

std::string_view strip_leading_separators(std::string_view path) {
  return path.substr(std::min(path.find_first_not_of('/'), path.size()));
}

}  // namespace kestrin::sys
