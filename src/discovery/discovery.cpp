#include "discovery/discovery.hpp"

#include "copy/copy.hpp"
#include "discovery/directory_reader.hpp"
#include "discovery/walker.hpp"
#include "sys/long_path.hpp"
#include "sys/output.hpp"
#include "sys/path.hpp"
#include "sys/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_set>

namespace kestrin {

bool is_env_file_name(std::string_view name) {
  return name == ".env" || (name.size() > 4 && name.starts_with(".env."));
}

namespace {

// The canonical form of `path`, or nothing when it cannot be resolved.
std::optional<std::string> canonical(std::string_view path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr),
                                                             &std::free);
  if (!resolved) {
    return std::nullopt;
  }
  return std::string(resolved.get());
}

// stat() of a path of any length, links followed.
bool stat_path(std::string_view path, struct stat& st) {
  auto at = sys::at_path(path);
  return at && ::fstatat(at->dir, std::string(at->name).c_str(), &st, 0) == 0;
}

// The leading "/" characters, then the leading "./" pairs, removed: how a location names a place
// below each root.
std::string_view relative_form(std::string_view location) {
  while (location.starts_with('/')) {
    location.remove_prefix(1);
  }
  while (location.starts_with("./")) {
    location.remove_prefix(2);
  }
  return location;
}

// A location that could reach outside the roots and the target: a ".." component, or a "/" still
// leading after the trimming (".//config"). A NUL (which a JSON escape can produce) would cut the
// path short at the system call, so such a location names nothing either.
bool escapes_roots(std::string_view relative) {
  if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos) {
    return true;
  }
  for (const std::string_view name : sys::path_components(relative)) {
    if (name == "..") {
      return true;
    }
  }
  return false;
}

// What one location shares between its roots: the seen set of relative paths already taken and
// whether any root had a file passing the name rule.
struct LocationState {
  const std::string& target_root;
  bool quiet;
  CopySummary& summary;
  std::unordered_set<std::string> seen;
  bool found = false;

  // Records a match and copies it unless its relative path was already taken in this location.
  void take(std::string_view source, std::string_view destination, std::string_view relative) {
    found = true;
    if (seen.insert(sys::to_text(relative)).second) {
      copy_env_file(source, destination, relative, summary, quiet);
    }
  }
};

// The part of the target root below `root`, names joined by "/", when the target lies strictly
// inside `root`; "" when the target is `root` itself or contains it (everything below is excluded);
// nothing when the target is elsewhere.
std::optional<std::string> target_below(std::string_view root, std::string_view target) {
  const auto root_names = sys::path_components(root);
  const auto target_names = sys::path_components(target);
  const std::size_t common = std::min(root_names.size(), target_names.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (root_names[i] != target_names[i]) {
      return std::nullopt;
    }
  }
  std::string below;
  for (std::size_t i = root_names.size(); i < target_names.size(); ++i) {
    if (!below.empty()) {
      below += '/';
    }
    below.append(target_names[i]);
  }
  return below;
}

std::string_view relative_to_root(std::string_view path, std::size_t root_length) {
  path.remove_prefix(root_length);
  while (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  return path;
}

Result<void> search_whole_root(const std::string& root, LocationState& state) {
  // R/.git and R/worktrees are excluded only directly below the root; the target anywhere below it.
  const std::optional<std::string> target = target_below(root, state.target_root);
  const std::size_t target_depth =
      !target ? 0 : target->empty() ? 1 : static_cast<std::size_t>(std::count(target->begin(), target->end(), '/')) + 1;

  Walker walker(root);
  while (const WalkEntry* entry = walker.next()) {
    if (entry->type == EntryType::directory) {
      if (entry->depth == 0) {
        continue;
      }
      const bool excluded =
          (entry->depth == 1 && (entry->name == ".git" || entry->name == "worktrees")) ||
          (target && entry->depth == target_depth &&
           (target->empty() || relative_to_root(entry->path, root.size()) == *target));
      if (excluded) {
        walker.prune();
      }
      continue;
    }
    if (!is_env_file_name(entry->name)) {
      continue;
    }
    if (entry->type != EntryType::regular &&
        !(entry->type == EntryType::symlink && walker.resolves_to_regular_file())) {
      continue;
    }
    const std::string_view relative = relative_to_root(entry->path, root.size());
    state.take(entry->path, sys::join_path(state.target_root, relative), relative);
  }
  if (const auto& error = walker.error()) {
    return std::unexpected(
        add_context(system_error_with_message(error->error, error->message), "Failed to read directory entry"));
  }
  return {};
}

Result<void> search_directory(const std::string& directory, std::string_view relative, LocationState& state) {
  const int fd = sys::open_at_any_length(AT_FDCWD, directory, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    return std::unexpected(system_error_with_message(-fd, "Failed to read directory " + sys::to_text(directory)));
  }
  const auto buffer = std::make_unique<char[]>(64 * 1024);
  DirectoryReader reader(sys::Fd(fd), buffer.get(), 64 * 1024);
  DirEntry entry;
  int status;
  const std::string target_base = sys::join_path(state.target_root, relative);
  while ((status = reader.next(entry)) > 0) {
    EntryType type = entry.type;
    const std::string name(entry.name);
    struct stat st {};
    if (type == EntryType::unknown) {
      if (::fstatat(reader.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(RunError::system(errno));
      }
      type = entry_type_from_mode(st.st_mode);
    }
    const bool candidate = type == EntryType::regular ||
                           (type == EntryType::symlink && ::fstatat(reader.fd(), name.c_str(), &st, 0) == 0 &&
                            S_ISREG(st.st_mode));
    if (!candidate) {
      continue;
    }
    // From here on the name is its text form: it is what the destination and the summary carry.
    const std::string text = sys::to_text(name);
    if (!is_env_file_name(text)) {
      continue;
    }
    state.take(sys::join_path(directory, name), sys::join_path(target_base, text), sys::join_path(relative, text));
  }
  if (status < 0) {
    return std::unexpected(RunError::system(-status));
  }
  return {};
}

Result<void> search_location(const std::string& root, std::string_view relative, LocationState& state) {
  const std::string place = sys::join_path(root, relative);
  struct stat st {};
  if (!stat_path(place, st)) {
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    return search_directory(place, relative, state);
  }
  if (S_ISREG(st.st_mode)) {
    const std::string_view name = relative.substr(relative.rfind('/') + 1);
    if (is_env_file_name(sys::to_text(name))) {
      state.take(place, sys::join_path(state.target_root, relative), relative);
    }
  }
  return {};
}

}  // namespace

bool same_directory(std::string_view a, std::string_view b) {
  if (sys::same_components(a, b)) {
    return true;
  }
  const auto resolved_a = canonical(a);
  const auto resolved_b = canonical(b);
  return resolved_a && resolved_b && sys::same_components(*resolved_a, *resolved_b);
}

std::vector<std::string> search_roots(const std::string& source_root, const std::optional<std::string>& repo_root) {
  std::vector<std::string> roots{source_root};
  if (repo_root && !same_directory(source_root, *repo_root)) {
    roots.push_back(*repo_root);
  }
  return roots;
}

Result<void> discover_and_copy(const std::vector<std::string>& roots, const std::vector<std::string>& locations,
                               const std::string& target_root, bool quiet, CopySummary& summary) {
  for (const std::string& location : locations) {
    const std::string_view trimmed = sys::trim_unicode_space(location);
    if (trimmed.empty()) {
      continue;
    }
    const bool whole_root = trimmed == "/";
    const std::string_view relative = relative_form(trimmed);
    LocationState state{target_root, quiet, summary, {}};
    if (whole_root || !escapes_roots(relative)) {
      for (const std::string& root : roots) {
        auto searched = whole_root ? search_whole_root(root, state) : search_location(root, relative, state);
        if (!searched) {
          return searched;
        }
      }
    }
    if (!state.found && !quiet) {
      sys::print_stdout(whole_root ? std::string("No .env files found in any root.\n")
                                   : "No .env files found for " + std::string(trimmed) + "\n");
    }
  }
  return {};
}

}  // namespace kestrin
