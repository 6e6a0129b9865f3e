// Paths as byte strings: lexical joining, splitting and component-wise comparison. Nothing here touches the disk.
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

// True when both paths have the same components.
bool same_components(std::string_view a, std::string_view b);

// Whether `path` lies strictly below `prefix`: `prefix`, a separator and more. An empty prefix holds
// every non-empty path (relative names below a root), "/" every absolute path but itself. Compared
// as bytes, so both are to be spelled alike (canonical paths, or names joined by single "/").
bool lies_below(std::string_view path, std::string_view prefix);

struct PathSplit {
  std::string_view parent;  // "" when the path is one name; "/" for a name directly under the root
  std::string_view name;
};

// The last name of `path` and what comes before it, trailing separators ignored and the separators
// between the two left out. A path of separators only is the root itself, named "." in "/".
PathSplit split_last(std::string_view path);

// `path` without its leading separators.
std::string_view strip_leading_separators(std::string_view path);

}  // namespace kestrin::sys
