#include "discovery/registry.hpp"

#include "discovery/directory_reader.hpp"
#include "sys/identity.hpp"
#include "sys/open.hpp"
#include "sys/path.hpp"
#include "sys/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <tuple>
#include <utility>

namespace kestrin {

namespace {

// Git's files here are a line or two; a bigger one is not what it claims to be.
constexpr std::size_t kRegistryFileCap = std::size_t{64} * 1024;

// The first line of the registry file at `path`, when the file is usable and the line names
// something.
std::optional<std::string> first_line_of(const std::string& path) {
  const auto contents = sys::read_small_file(path, kRegistryFileCap);
  if (!contents) {
    return std::nullopt;
  }
  const std::string_view line = first_line(*contents);
  if (line.empty()) {
    return std::nullopt;
  }
  return std::string(line);
}

// Whether anything is at `path`, links not followed.
bool exists(std::string_view path) {
  const auto at = sys::at_path(path);
  struct stat st {};
  return at && ::fstatat(at->dir, std::string(at->name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

std::optional<ino_t> ParentListings::listed_inode(std::string_view path, std::string_view within) {
  const auto canonical = sys::canonical_path(path);
  if (!canonical || *canonical == "/" || !sys::lies_below(*canonical, within)) {
    return std::nullopt;
  }
  const sys::PathSplit split = sys::split_last(*canonical);
  auto [listing, made] = listings_.try_emplace(std::string(split.parent));
  if (made) {
    list(split.parent, listing->second);
  }
  const auto found = listing->second.find(std::string(split.name));
  if (found == listing->second.end()) {
    return std::nullopt;
  }
  return found->second;
}

long ParentListings::file_system_type(std::string_view path, const sys::DirectoryIdentity& found) {
  for (const auto& [dev, type] : types_) {
    if (dev == found.id.dev) {
      return type;
    }
  }
  const long type = sys::file_system_type(path).value_or(0);
  types_.emplace_back(found.id.dev, type);
  return type;
}

std::optional<KnownDirectory> ParentListings::mount_entered(std::string_view path, std::string_view within) {
  const auto found = sys::directory_identity(path);
  if (!found) {
    return std::nullopt;
  }
  for (const auto& [dev, entered] : entered_) {
    if (dev == found->id.dev) {
      return entered;
    }
  }
  std::optional<KnownDirectory> entered;
  if (const auto canonical = sys::canonical_path(path)) {
    // Up from the directory to the root of its mount, one lookup a level; at `within` the walk is
    // already on that file system.
    for (std::string_view dir = *canonical; dir != "/" && sys::lies_below(dir, within); dir = sys::split_last(dir).parent) {
      const auto here = sys::directory_identity(dir);
      if (!here) {
        break;
      }
      if (here->mount_root) {
        entered = known_directory(dir, within, *this);
        break;
      }
    }
  }
  entered_.emplace_back(found->id.dev, entered);
  return entered;
}

void ParentListings::list(std::string_view dir_path, std::unordered_map<std::string, ino_t>& names) {
  auto dir = sys::open_at_any_length(AT_FDCWD, dir_path, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    return;
  }
  std::array<char, 16384> buffer;
  DirectoryReader reader(std::move(*dir), buffer.data(), buffer.size());
  DirEntry entry{};
  while (reader.next(entry).value_or(false)) {
    // Only directories can be what is looked for; the rest need not be kept.
    if (entry.type == EntryType::directory || entry.type == EntryType::unknown) {
      names.emplace(entry.name, entry.ino);
    }
  }
}

namespace {

struct Repository {
  std::string root;     // the search root's canonical path
  std::string top;      // the directory that holds ".git"
  std::string git_dir;  // what that ".git" is or names
};

// The repository that holds `root`: the first of root's canonical path and its ancestors that
// holds ".git". Nothing when there is none, or when the first ".git" found is unusable.
std::optional<Repository> find_repository(std::string_view root) {
  const auto canonical = sys::canonical_path(root);
  if (!canonical) {
    return std::nullopt;
  }
  std::string_view dir = *canonical;
  for (;;) {
    const std::string dot_git = sys::join_path(dir, ".git");
    struct stat st {};
    if (::stat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        return Repository{*canonical, std::string(dir), dot_git};
      }
      const auto contents = sys::read_small_file(dot_git, kRegistryFileCap);
      const auto named = contents ? gitdir_in_file(*contents) : std::nullopt;
      if (!named) {
        return std::nullopt;
      }
      return Repository{*canonical, std::string(dir), sys::join_path(dir, *named)};
    }
    // A directory that cannot be searched may hold ".git" or not: looking further up could find
    // some other repository.
    if ((errno != ENOENT && errno != ENOTDIR) || dir == "/") {
      return std::nullopt;
    }
    dir = sys::split_last(dir).parent;
  }
}

// The places, as paths, of everything the registry of `repository` names.
std::vector<std::string> registered_places(const Repository& repository) {
  std::vector<std::string> places;
  std::string common = repository.git_dir;
  if (const auto line = first_line_of(sys::join_path(repository.git_dir, "commondir"))) {
    common = sys::join_path(repository.git_dir, *line);
  }
  places.push_back(common);
  if (const auto canonical = sys::canonical_path(common)) {
    if (const sys::PathSplit split = sys::split_last(*canonical); split.name == ".git") {
      places.emplace_back(split.parent);
    }
  }

  const std::string worktrees = sys::join_path(common, "worktrees");
  if (auto dir = sys::open_at_any_length(AT_FDCWD, worktrees, O_RDONLY | O_DIRECTORY)) {
    std::array<char, 16384> buffer;
    DirectoryReader reader(std::move(*dir), buffer.data(), buffer.size());
    DirEntry entry{};
    for (std::size_t read = 0; read < kMaxRegistered && reader.next(entry).value_or(false); ++read) {
      const std::string entry_dir = sys::join_path(worktrees, entry.name);
      const auto line = first_line_of(sys::join_path(entry_dir, "gitdir"));
      if (!line) {
        continue;
      }
      // The entry names the working tree's ".git" file; a tree whose ".git" is gone was deleted.
      const std::string dot_git = sys::join_path(entry_dir, *line);
      if (exists(dot_git)) {
        places.emplace_back(sys::split_last(dot_git).parent);
      }
    }
  }

  if (const auto gitmodules = sys::read_small_file(sys::join_path(repository.top, ".gitmodules"), kRegistryFileCap)) {
    std::vector<std::string> paths = submodule_paths(*gitmodules);
    paths.resize(std::min(paths.size(), kMaxRegistered));
    for (const std::string& path : paths) {
      // A populated submodule holds ".git", as git itself tests; a path without one is an
      // ordinary directory that .gitmodules still names (an unpopulated submodule is empty).
      if (!path.empty() && !path.starts_with('/')) {
        std::string place = sys::join_path(repository.top, path);
        if (exists(sys::join_path(place, ".git"))) {
          places.push_back(std::move(place));
        }
      }
    }
  }
  return places;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A configuration value after its "=", as git reads it: blanks around it dropped, quotes dropped,
// escapes replaced, a comment cut off. Nothing for an unknown escape or an unclosed quote.
std::optional<std::string> config_value(std::string_view text) {
  std::string value;
  bool quoted = false;
  std::size_t spaces = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!quoted && is_blank(c)) {
      spaces += value.empty() ? 0 : 1;
      continue;
    }
    if (!quoted && (c == '#' || c == ';')) {
      break;
    }
    value.append(std::exchange(spaces, 0), ' ');
    if (c == '\\') {
      if (++i == text.size()) {
        return std::nullopt;
      }
      switch (text[i]) {
        case 'n': c = '\n'; break;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case '\\':
        case '"': c = text[i]; break;
        default: return std::nullopt;
      }
      value += c;
    } else if (c == '"') {
      quoted = !quoted;
    } else {
      value += c;
    }
  }
  if (quoted) {
    return std::nullopt;
  }
  return value;
}

// A section header's line from its "[": the section's name (before any subsection), and what
// follows the "]" on the line. Nothing when the header is malformed.
std::optional<std::pair<std::string_view, std::string_view>> section_header(std::string_view line) {
  std::size_t i = 1;
  while (i < line.size() && line[i] != ']' && line[i] != '.' && !is_blank(line[i])) {
    ++i;
  }
  const std::string_view name = line.substr(1, i - 1);
  // A subsection: ".name" in the old form, or a quoted name with its escapes.
  if (i < line.size() && line[i] == '.') {
    i = line.find(']', i);
  } else {
    while (i < line.size() && is_blank(line[i])) {
      ++i;
    }
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        i += line[i] == '\\' ? 1 : 0;
      }
      ++i;
    }
  }
  if (i >= line.size() || line[i] != ']') {
    return std::nullopt;
  }
  return std::pair{name, line.substr(i + 1)};
}

}  // namespace

std::string_view first_line(std::string_view contents) {
  std::string_view line = contents.substr(0, contents.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  return line;
}

std::optional<std::string_view> gitdir_in_file(std::string_view contents) {
  constexpr std::string_view prefix = "gitdir: ";
  const std::string_view line = first_line(contents);
  if (!line.starts_with(prefix) || line.size() == prefix.size()) {
    return std::nullopt;
  }
  return line.substr(prefix.size());
}

std::vector<std::string> submodule_paths(std::string_view gitmodules) {
  std::vector<std::string> paths;
  bool in_submodule = false;
  while (!gitmodules.empty()) {
    const std::size_t end = gitmodules.find('\n');
    std::string_view line = trim_blanks(gitmodules.substr(0, end));
    gitmodules.remove_prefix(end == std::string_view::npos ? gitmodules.size() : end + 1);
    if (line.starts_with('[')) {
      const auto header = section_header(line);
      in_submodule = header && equal_ignoring_case(header->first, "submodule");
      if (!header) {
        continue;
      }
      line = trim_blanks(header->second);  // git takes a key on the header's own line too
    }
    if (!in_submodule || line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    std::size_t key_end = 0;
    while (key_end < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[key_end])) != 0 || line[key_end] == '-')) {
      ++key_end;
    }
    const std::string_view rest = trim_blanks(line.substr(key_end));
    if (!equal_ignoring_case(line.substr(0, key_end), "path") || !rest.starts_with('=')) {
      continue;
    }
    if (auto value = config_value(rest.substr(1))) {
      paths.push_back(std::move(*value));
    }
  }
  return paths;
}

std::optional<KnownDirectory> known_directory(std::string_view path, std::string_view within,
                                              ParentListings& listings) {
  const auto found = sys::directory_identity(path);
  if (!found) {
    return std::nullopt;
  }
  KnownDirectory known{found->id, found->id.ino};
  // A mount point's parent is listed whatever the file system mounted on it.
  const long type = found->mount_root ? 0 : listings.file_system_type(path, *found);
  known.inexact_listings = !found->mount_root && !sys::listings_show_inodes(type);
  if (sys::listed_under_another_number(*found, type)) {
    known.listed = listings.listed_inode(path, within).value_or(found->id.ino);
  }
  return known;
}

std::optional<KnownDirectory> known_directory(std::string_view path, std::string_view within) {
  ParentListings listings;
  return known_directory(path, within, listings);
}

std::vector<KnownDirectory> other_trees(std::string_view root, std::vector<KnownDirectory>* entered) {
  const auto repository = find_repository(root);
  if (!repository) {
    return {};
  }
  // The walk starts at `root` and never leaves it out; "/" holds everything. root/.git, the usual
  // git directory, the walk leaves out by its name already: without it, the list is empty on an
  // ordinary tree, and the walk has nothing to look up.
  const auto self = sys::directory_identity(root);
  const auto top = sys::directory_identity("/");
  const auto own_git = sys::directory_identity(sys::join_path(root, ".git"));
  const auto ignored = [&](const sys::FileId& id) {
    return (self && id == self->id) || (top && id == top->id) || (own_git && id == own_git->id);
  };
  std::vector<KnownDirectory> found;
  // Many places may share a parent (mount points side by side): each parent is listed once.
  ParentListings listings;
  for (const std::string& place : registered_places(*repository)) {
    const auto known = known_directory(place, repository->root, listings);
    if (known && !ignored(known->id)) {
      found.push_back(*known);
      if (entered != nullptr && known->inexact_listings) {
        if (auto mount = listings.mount_entered(place, repository->root)) {
          entered->push_back(*mount);
        }
      }
    }
  }
  const auto by_id = [](const KnownDirectory& a, const KnownDirectory& b) {
    return std::tie(a.id.dev, a.id.ino) < std::tie(b.id.dev, b.id.ino);
  };
  std::ranges::sort(found, by_id);
  const auto [first, last] =
      std::ranges::unique(found, [](const KnownDirectory& a, const KnownDirectory& b) { return a.id == b.id; });
  found.erase(first, last);
  return found;
}

}  // namespace kestrin
