#include "discovery/discovery.hpp"

#include "copy/copy.hpp"
#include "discovery/directory_reader.hpp"
#include "discovery/registry.hpp"
#include "discovery/walker.hpp"
#include "sys/identity.hpp"
#include "sys/open.hpp"
#include "sys/path.hpp"
#include "sys/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace kestrin {

bool is_env_file_name(std::string_view name) {
  return name == ".env" || (name.size() > 4 && name.starts_with(".env."));
}

namespace {

// The leading "/" characters, then the leading "./" pairs, removed: how a location names a place
// below each root.
std::string_view relative_form(std::string_view location) {
  location = sys::strip_leading_separators(location);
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
// whether any root had a file passing the name rule. The seen set holds the paths' bytes, not their
// text forms: two names that differ only in bytes that are not UTF-8 (.env.\xff, .env.\xfe) show
// alike but are two files, and both are copied.
struct LocationState {
  Target& target;
  Reporter& reporter;
  std::unordered_set<std::string> seen;
  bool found = false;

  // Records a match and copies it unless its relative path was already taken in this location.
  // `source_path()` gives the source's path for a failure line.
  template <typename SourcePath>
  void take(std::string_view relative, const SourceFile& source, const Destination& destination,
            const SourcePath& source_path) {
    found = true;
    if (!seen.emplace(relative).second) {
      return;
    }
    reporter.copy_outcome(copy_env_file(source, destination, target), relative, target.root(), source_path);
  }
};

// The part of the target root below `root`, names joined by "/", when the target lies strictly
// inside `root`; "" when the target is `root` itself or contains it (everything below is excluded);
// nothing when the target is elsewhere.
std::optional<std::string> target_below(std::string_view root, std::string_view target) {
  // Both spelled alike: their names joined by single "/", without the leading one.
  std::string names[2];
  for (std::size_t i = 0; i < 2; ++i) {
    for (const std::string_view name : sys::path_components(i == 0 ? root : target)) {
      names[i].append(names[i].empty() ? "" : "/").append(name);
    }
  }
  if (names[0] == names[1] || sys::lies_below(names[0], names[1])) {
    return "";
  }
  return sys::lies_below(names[1], names[0])
             ? std::optional(names[1].substr(names[0].empty() ? 0 : names[0].size() + 1))
             : std::nullopt;
}

// What a whole-root walk of one root leaves out besides the root's own ".git" and "worktrees":
// the target, wherever it lies below the root and however it is spelled (x/../t, a link, a mount
// point), and the directories whose files are not the source's although they lie in it, read from
// the root's repository (registry.hpp): the other working trees, the git directory and submodules.
// Those are known by identity, and by the numbers under which the walk may show them: comparing a
// number costs next to nothing, and only a directory shown under one of them is looked at more
// closely.
class Exclusions {
public:
  Exclusions(std::string_view root, const Target& target) : target_(target) {
    for (const sys::DirectoryIdentity& other : other_trees(root)) {
      add(other);
    }
    sort();
    if (auto below = target_below(root, target.root())) {
      below_ = std::move(*below);
      depth_ = below_->empty() ? 1 : static_cast<std::size_t>(std::count(below_->begin(), below_->end(), '/')) + 1;
    }
  }

  // Whether the directory the walker has just reported is to be left out.
  bool excludes(const WalkEntry& entry, Walker& walker) {
    if (below_ && entry.depth == depth_ &&
        (below_->empty() || sys::join_path(walker.entry_directory(), entry.name) == *below_)) {
      return true;
    }
    // The target's identity is asked for each time: the first copy may make the target.
    if (const auto& target = target_.identity(); target && !target_known_) {
      target_known_ = true;
      const auto known = sys::directory_identity(target_.root());
      add(known && known->id == *target ? *known : sys::DirectoryIdentity{*target, target->ino});
      sort();
    }
    if (!std::ranges::binary_search(numbers_, entry.ino)) {
      return false;
    }
    struct stat st {};
    const auto dir = walker.entry_directory_fd();
    return dir && ::fstatat(*dir, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           std::ranges::binary_search(ids_, sys::FileId::of(st), by_identity);
  }

private:
  static bool by_identity(const sys::FileId& a, const sys::FileId& b) {
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
  }

  // A btrfs subvolume's root is listed under the subvolume's number, and looked at (a mount point,
  // a listing not trusted) under its own.
  void add(const sys::DirectoryIdentity& directory) {
    numbers_.push_back(directory.listed);
    numbers_.push_back(directory.id.ino);
    ids_.push_back(directory.id);
  }
  void sort() {
    std::ranges::sort(numbers_);
    std::ranges::sort(ids_, by_identity);
  }

  const Target& target_;
  bool target_known_ = false;  // the target's identity was added
  std::vector<ino_t> numbers_;  // sorted, as ids_
  std::vector<sys::FileId> ids_;
  std::optional<std::string> below_;  // the target's names below the root; "" when it is the root or holds it
  std::size_t depth_ = 0;
};

Result<void> search_whole_root(const std::string& root, const sys::MountTable& mounts, LocationState& state) {
  // R/.git and R/worktrees are excluded only directly below the root; the rest anywhere below it.
  Exclusions excluded(root, state.target);
  Walker walker(root, mounts);
  while (const WalkEntry* entry = walker.next()) {
    if (entry->type == EntryType::directory) {
      if (entry->depth > 0 && ((entry->depth == 1 && (std::strcmp(entry->name, ".git") == 0 ||
                                                      std::strcmp(entry->name, "worktrees") == 0)) ||
                               excluded.excludes(*entry, walker))) {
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
    const auto source_path = [&] { return walker.entry_path(); };
    if (entry->depth == 0) {
      // A root that is itself a dotenv file has the empty relative path, whose destination is the
      // target root itself: a directory, which the copy refuses before touching anything.
      state.take("", SourceFile{AT_FDCWD, root.c_str()}, Destination{"", ""}, source_path);
      continue;
    }
    const std::string_view below = walker.entry_directory();
    const std::string relative = sys::join_path(below, entry->name);
    state.take(relative, SourceFile{walker.entry_directory_fd(), entry->name}, Destination{below, entry->name},
               source_path);
  }
  if (const auto& error = walker.error()) {
    return std::unexpected(
        add_context(system_error_with_message(error->error, error->message), "Failed to read directory entry"));
  }
  return {};
}

// Location mode for a directory P, listed from `listing`: each dotenv file directly in it.
Result<void> search_directory(sys::Fd listing, const std::string& place, std::string_view relative,
                              LocationState& state) {
  constexpr std::size_t kBufferSize = std::size_t{64} * 1024;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  DirectoryReader reader(std::move(listing), buffer.get(), kBufferSize);
  DirEntry entry{};
  sys::Expected<bool> more;
  while ((more = reader.next(entry)) && *more) {
    EntryType type = entry.type;
    struct stat st {};
    if (type == EntryType::unknown) {
      if (::fstatat(reader.fd(), entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(RunError::system(errno));
      }
      type = entry_type_from_mode(st.st_mode);
    }
    const bool candidate =
        type == EntryType::regular ||
        (type == EntryType::symlink && ::fstatat(reader.fd(), entry.name, &st, 0) == 0 && S_ISREG(st.st_mode));
    if (!candidate) {
      continue;
    }
    // The destination keeps the name's exact bytes, as the whole-root walk does: a name written in
    // its text form would be a file the source does not have.
    if (!is_env_file_name(entry.name)) {
      continue;
    }
    state.take(sys::join_path(relative, entry.name), SourceFile{reader.fd(), entry.name},
               Destination{relative, entry.name}, [&] { return sys::join_path(place, entry.name); });
  }
  if (!more) {
    return std::unexpected(RunError::system(more.error()));
  }
  return {};
}

Result<void> search_location(const std::string& root, std::string_view relative, LocationState& state) {
  // P is looked at from its parent, which is opened once: P is listed from there when it is a
  // directory, or copied from there when it is a file.
  const std::string place = sys::join_path(root, relative);
  const sys::PathSplit split = sys::split_last(place);
  auto parent = sys::open_at_any_length(AT_FDCWD, split.parent.empty() ? "." : split.parent, sys::kDirectoryHandle);
  const std::string name(split.name);
  struct stat st {};
  if (!parent || ::fstatat(parent->get(), name.c_str(), &st, 0) != 0) {
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(system_error_with_message(errno, "Failed to read directory " + sys::to_text(place)));
    }
    parent->reset();
    return search_directory(sys::Fd(fd), place, relative, state);
  }
  // A trailing "/" names a directory, so a file there is not what the location names.
  if (S_ISREG(st.st_mode) && !place.ends_with('/') && is_env_file_name(name)) {
    const sys::PathSplit file = sys::split_last(relative);
    state.take(relative, SourceFile{parent->get(), name.c_str()}, Destination{file.parent, file.name},
               [&]() -> const std::string& { return place; });
  }
  return {};
}

}  // namespace

bool same_directory(std::string_view a, std::string_view b) {
  if (sys::same_components(a, b)) {
    return true;
  }
  const auto resolved_a = sys::canonical_path(a);
  const auto resolved_b = sys::canonical_path(b);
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
                               Target& target, Reporter& reporter) {
  std::optional<sys::MountTable> mounts;  // read once, by the first whole-root search
  for (const std::string& location : locations) {
    const std::string_view trimmed = sys::trim_unicode_space(location);
    if (trimmed.empty()) {
      continue;
    }
    const bool whole_root = trimmed == "/";
    const std::string_view relative = relative_form(trimmed);
    LocationState state{target, reporter, {}};
    if (whole_root && !mounts) {
      mounts = sys::MountTable::read();
    }
    if (whole_root || !escapes_roots(relative)) {
      for (const std::string& root : roots) {
        auto searched = whole_root ? search_whole_root(root, *mounts, state) : search_location(root, relative, state);
        if (!searched) {
          return searched;
        }
      }
    }
    if (!state.found) {
      reporter.nothing_found(trimmed);
    }
  }
  return {};
}

}  // namespace kestrin
