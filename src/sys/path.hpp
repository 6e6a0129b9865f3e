// Paths as byte strings: lexical joining and component-wise comparison. Nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin::sys {

// `b` when it is absolute or `a` is empty; otherwise `a` and `b` with exactly one "/" added between
// them unless `a` already ends with one. Bytes are never otherwise rewritten.
std::string join_path(std::string_view a, std::string_view b);

// The names between separators, leaving out empty names and "."; ".." stays. An absolute path's
// leading root is implied: callers compare only absolute paths.
std::vector<std::string_view> path_components(std::string_view path);

// True when the components of `prefix` are the first components of `path`.
bool path_starts_with(std::string_view path, std::string_view prefix);

// True when both paths have the same components.
bool same_components(std::string_view a, std::string_view b);

}  // namespace kestrin::sys
