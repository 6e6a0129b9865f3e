// Search roots and dotenv discovery: which directories are searched and which files each location selects.
#pragma once

#include "copy/target.hpp"
#include "error/run_error.hpp"
#include "report/reporter.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// True for ".env" and for names longer than four bytes starting with ".env.". Bytes, case-sensitive.
bool is_env_file_name(std::string_view name);

// The same for a NUL-terminated name, without measuring it first: the walk asks it of every file.
inline bool is_env_file_name(const char* name) {
  return name[0] == '.' && name[1] == 'e' && name[2] == 'n' && name[3] == 'v' && (name[4] == '\0' || name[4] == '.');
}

// True when `a` and `b` name one directory: equal component-wise, or equal once both are resolved
// to canonical paths. A path that cannot be resolved only makes the answer false.
bool same_directory(std::string_view a, std::string_view b);

// The source root, then the repository root when it is given and names a different directory.
std::vector<std::string> search_roots(const std::string& source_root, const std::optional<std::string>& repo_root);

// Searches every root for each location in turn and hands each match that is new within its
// location to copy_env_file the moment it is found, open: its directory's handle and its name. The
// reporter prints and counts each outcome and the not-found lines. The target is never searched,
// however it is spelled. Nor, in a whole-root search, are the directories of a root's repository
// whose files are not the root's own: its other working trees, its git directory and its
// submodules, wherever they sit below the root (registry.hpp). A directory that cannot be read ends
// the run with the error.
Result<void> discover_and_copy(const std::vector<std::string>& roots, const std::vector<std::string>& locations,
                               Target& target, Reporter& reporter);

}  // namespace kestrin
