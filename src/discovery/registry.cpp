#include "discovery/registry.hpp"

#include "discovery/directory_reader.hpp"
#include "sys/identity.hpp"
#include "sys/open.hpp"
#include "sys/path.hpp"
#include "sys/small_file.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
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

struct Repository {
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
        return Repository{std::string(dir), dot_git};
      }
      const auto contents = sys::read_small_file(dot_git, kRegistryFileCap);
      const auto named = contents ? gitdir_in_file(*contents) : std::nullopt;
      if (!named) {
        return std::nullopt;
      }
      return Repository{std::string(dir), sys::join_path(dir, *named)};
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

constexpr std::string_view kBlanks = " \t\r\v\f";

bool is_blank(char c) { return kBlanks.find(c) != std::string_view::npos; }

std::string_view trim_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  return first == std::string_view::npos ? "" : text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Names compared as git compares section and key names: ASCII letters in either case.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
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
  const std::string_view line = contents.substr(0, contents.find('\n'));
  return line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
}

std::optional<std::string_view> gitdir_in_file(std::string_view contents) {
  constexpr std::string_view prefix = "gitdir: ";
  const std::string_view line = first_line(contents);
  return line.starts_with(prefix) && line.size() > prefix.size() ? std::optional(line.substr(prefix.size()))
                                                                 : std::nullopt;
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

std::vector<sys::DirectoryIdentity> other_trees(std::string_view root) {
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
  std::vector<sys::DirectoryIdentity> found;
  for (const std::string& place : registered_places(*repository)) {
    const auto known = sys::directory_identity(place);
    if (known && !ignored(known->id)) {
      found.push_back(*known);
    }
  }
  return found;
}

}  // namespace kestrin
