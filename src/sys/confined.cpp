#include "sys/confined.hpp"

#include "sys/open.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace kestrin::sys {

namespace {

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// As many symbolic links as the kernel follows in one lookup before it reports ELOOP.
constexpr int kMaxLinkHops = 40;

Expected<Fd> open_name(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), kPathFlags | O_NOFOLLOW);
  return fd >= 0 ? Expected<Fd>(Fd(fd)) : last_error();
}

// The names of `path` with "." and empty names left out and ".." kept, owned.
std::deque<std::string> owned_components(std::string_view path) {
  std::deque<std::string> out;
  for (const std::string_view name : path_components(path)) {
    out.emplace_back(name);
  }
  return out;
}

void append_name(std::string& path, std::string_view name) {
  if (!path.empty()) {
    path += '/';
  }
  path.append(name);
}

}  // namespace

Expected<std::string> read_link(int dir, const char* name) {
  std::string text(PATH_MAX, '\0');  // Linux keeps link texts shorter than PATH_MAX
  const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
  if (n < 0) {
    return last_error();
  }
  text.resize(static_cast<std::size_t>(n));
  return text;
}

Expected<Confined> Confined::open(std::string_view root, bool create) {
  // Nearly always the root is already there: one open.
  auto fd = open_at_any_length(AT_FDCWD, root.empty() ? std::string_view(".") : root, kPathFlags);
  bool made = false;
  if (!fd && create) {
    auto start = open_at_any_length(AT_FDCWD, root.starts_with('/') ? "/" : ".", kPathFlags);
    if (!start) {
      return std::unexpected(start.error());
    }
    const auto names = path_components(root);
    auto reached = open_directories(start->get(), names, true, Links::follow);
    if (!reached) {
      return std::unexpected(reached.error());
    }
    made = reached->first_made < names.size();
    fd = std::move(reached->dir);
  }
  if (!fd) {
    return std::unexpected(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return last_error();
  }
  const FileId id = FileId::of(st);
  // The canonical path is trusted only when it names the very directory held: a path that another
  // process re-pointed meanwhile would make links be measured against the wrong place.
  std::vector<std::string> canonical;
  bool canonical_known = false;
  const std::string resolved = canonical_path(root.empty() ? std::string_view(".") : root).value_or("");
  struct stat there {};
  if (!resolved.empty() && ::stat(resolved.c_str(), &there) == 0 && FileId::of(there) == id) {
    canonical_known = true;
    for (const std::string_view name : path_components(resolved)) {
      canonical.emplace_back(name);
    }
  }
  return Confined(std::move(*fd), id, std::move(canonical), canonical_known, made);
}

Expected<Dir> Confined::reach(std::string_view path) const {
  if (path.empty()) {
    return root_dir();
  }
  auto fd = open_beneath(root_.get(), path);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  const int raw = fd->get();
  return Dir{raw, std::move(*fd), std::string(path), false};
}

Expected<Made> Confined::descend(Dir& dir, std::span<const std::string_view> names, bool create,
                                 bool dir_is_new) const {
  Made made;
  std::deque<std::string> todo(names.begin(), names.end());
  // The names at the front of `todo` that came from a link's text: those are never made, since a
  // link to a missing place is a dangling link, not a directory to create.
  std::size_t from_link = 0;
  // The index in `names` of the name being looked at, while no link has been followed: it is what
  // Made reports and what tells whether the directory it is in was just made.
  std::size_t index = 0;
  int hops = 0;
  // Set while a link's text has climbed above the root: the place reached, as absolute names, which
  // is not looked at (it is outside) until it comes back within the root's canonical path.
  bool above_root = false;
  std::vector<std::string> outside;

  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    const bool linked = from_link > 0;
    if (linked) {
      --from_link;
    }
    const std::size_t at = dir.through_link ? Made::kNone : index++;
    // Puts the name back to be looked at once more, as if it had not been taken.
    const auto look_again = [&](const std::string& again) {
      todo.push_front(again);
      from_link += linked ? 1 : 0;
      index -= at != Made::kNone ? 1 : 0;
    };
    if (above_root) {
      if (name == "..") {
        if (!outside.empty()) {
          outside.pop_back();
        }
      } else {
        outside.push_back(name);
      }
      if (outside == canonical_) {
        above_root = false;
        dir = root_dir();
        dir.through_link = true;
      }
      continue;
    }
    if (name == "..") {
      if (dir.path.empty()) {
        if (!canonical_known_) {
          return std::unexpected(EXDEV);
        }
        if (!canonical_.empty()) {  // ".." of "/" is "/" itself
          above_root = true;
          outside.assign(canonical_.begin(), canonical_.end() - 1);
        }
        continue;
      }
      const PathSplit up = split_last(dir.path);
      const bool through_link = dir.through_link;
      auto parent = reach(up.parent == "/" ? "" : up.parent);
      if (!parent) {
        return std::unexpected(parent.error());
      }
      dir = std::move(*parent);
      dir.through_link = through_link;
      continue;
    }
    const bool last = todo.empty();
    const bool creatable = create && !linked;
    // In a directory just made there is nothing to look up: the name is made straight away.
    const bool fresh = creatable && at != Made::kNone && (at == 0 ? dir_is_new : made.first < at);
    auto next = fresh ? Expected<Fd>(std::unexpected(ENOENT)) : open_name(dir.fd, name);
    if (!next && next.error() == ENOENT && creatable) {
      if (::mkdirat(dir.fd, name.c_str(), 0777) == 0) {
        if (at != Made::kNone && made.first == Made::kNone) {
          made.first = at;
        }
      } else if (errno != EEXIST) {
        return last_error();
      }
      next = open_name(dir.fd, name);  // made here, or by a racing process
    }
    if (!next && next.error() == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return last_error();
      }
      if (++hops > kMaxLinkHops) {
        return std::unexpected(ELOOP);
      }
      if (S_ISDIR(st.st_mode)) {
        look_again(name);  // a directory again: another process swapped it back meanwhile
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        return std::unexpected(last && create ? EEXIST : ENOTDIR);
      }
      auto text = read_link(dir.fd, name.c_str());
      if (!text && text.error() == EINVAL) {
        look_again(name);  // no link any more: swapped again since the look
        continue;
      }
      if (!text) {
        return std::unexpected(text.error());
      }
      std::deque<std::string> tokens = owned_components(*text);
      if (text->starts_with('/')) {
        if (!canonical_known_) {
          return std::unexpected(EXDEV);
        }
        if (canonical_.empty()) {  // the root is "/"
          dir = root_dir();
        } else {
          above_root = true;
          outside.clear();
        }
      }
      dir.through_link = true;
      from_link += tokens.size();
      todo.insert(todo.begin(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
      continue;
    }
    if (!next) {
      // Making the path, a link that leads to nothing stands where a directory should be.
      return std::unexpected(next.error() == ENOENT && linked && create ? EEXIST : next.error());
    }
    dir.fd = next->get();
    dir.holder = std::move(*next);
    append_name(dir.path, name);
  }
  if (above_root) {
    return std::unexpected(EXDEV);
  }
  return made;
}

Expected<Confined::Followed> Confined::follow(const Dir& at, std::string_view text) const {
  std::deque<std::string> tokens = owned_components(text);
  std::string name = ".";
  if (!tokens.empty() && tokens.back() != ".." && !text.ends_with('/')) {
    name = std::move(tokens.back());
    tokens.pop_back();
  }
  Dir dir{at.fd, Fd(), at.path, true};
  std::vector<std::string_view> names;
  if (text.starts_with('/')) {
    if (!canonical_known_) {
      return std::unexpected(EXDEV);
    }
    // From the root, as many ".." as it is deep reach "/", from where the absolute names come down:
    // descend() follows them lexically outside the root and takes the walk back in at its path.
    dir = root_dir();
    dir.through_link = true;
    names.assign(canonical_.size(), "..");
  }
  names.insert(names.end(), tokens.begin(), tokens.end());
  if (auto walked = descend(dir, names, false); !walked) {
    return std::unexpected(walked.error());
  }
  return Followed{std::move(dir), std::move(name)};
}

Expected<Fd> open_same_file(int dir, const char* name, int flags, const struct stat& expected, struct stat* now) {
  const int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return last_error();
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return last_error();
  }
  // The inode number alone is not enough: a file removed and another made in its place often gets
  // the number back at once. Its type and its change time tell them apart.
  if (FileId::of(st) != FileId::of(expected) || (st.st_mode & S_IFMT) != (expected.st_mode & S_IFMT) ||
      st.st_ctim.tv_sec != expected.st_ctim.tv_sec || st.st_ctim.tv_nsec != expected.st_ctim.tv_nsec) {
    return std::unexpected(ESTALE);
  }
  if (now != nullptr) {
    *now = st;
  }
  return file;
}

}  // namespace kestrin::sys
