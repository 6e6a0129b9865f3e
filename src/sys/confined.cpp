#include "sys/confined.hpp"

#include "sys/open.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace kestrin::sys {

namespace {

// Set once openat2 has been refused: ENOSYS before Linux 5.6, and ENOSYS or EPERM from seccomp
// filters (containers) that do not know the call. It is then never tried again.
bool openat2_refused = false;

Expected<Fd> openat2_beneath(int dir, const char* path) {
  open_how how{};
  how.flags = kDirectoryHandle;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
    if (fd >= 0 || errno != EAGAIN || attempt == 8) {
      return fd >= 0 ? Expected<Fd>(Fd(fd)) : last_error();
    }
  }
}

// What making a path top-down fails with where something that is no directory stands at a name:
// `mkdir -p` says EEXIST at the last name and ENOTDIR at an earlier one.
int in_the_way(bool last) { return last ? EEXIST : ENOTDIR; }

// The names, owned, for a walk that takes them one at a time and puts a link's names in front.
std::deque<std::string> owned(std::span<const std::string_view> names) { return {names.begin(), names.end()}; }

}  // namespace

// How a walk treats what it meets on its way.
enum class Resolve {
  kernel,    // links and ".." resolved by the kernel: a path the user gave, outside any held root
  beneath,   // never leaving the start: a link is ELOOP, a ".." above the start EXDEV
  confined,  // never leaving the Confined root: links read and followed here, within it
};

// The one walk of directory names, one name at a time from a handle, so that depth and length never
// matter. Each name is opened as an O_PATH directory handle (with O_NOFOLLOW unless the kernel
// resolves links); with `create` a missing one is made, and once this walk has made a name the next
// is made straight away, since a directory just made holds nothing (a name that another process put
// there meanwhile costs one EEXIST, then the usual lookup).
class NameWalk {
public:
  NameWalk(Resolve resolve, int root, const Confined* confined, bool create, LinkBudget* links)
      : resolve_(resolve), root_(root), confined_(confined), create_(create), links_(links) {}

  // Walks `todo` from `dir`; `more_below`: the caller makes further names after these. Names that
  // come from a link's text are never made. Returns whether the directory reached was made here.
  Expected<bool> run(Dir& dir, std::deque<std::string> todo, bool more_below, std::size_t from_link = 0);

private:
  Expected<Fd> open_name(int dir, const std::string& name) const {
    const int flags = kDirectoryHandle | (resolve_ == Resolve::kernel ? 0 : O_NOFOLLOW);
    const int fd = ::openat(dir, name.c_str(), flags);
    return fd >= 0 ? Expected<Fd>(Fd(fd)) : last_error();
  }

  // The parent of `dir`, looked up from the root by the names that led to `dir`.
  Expected<void> climb(Dir& dir) const {
    const PathSplit up = split_last(dir.path);
    const std::string parent(up.parent == "/" ? "" : up.parent);
    if (parent.empty()) {
      dir = Dir{root_, Fd(), "", dir.through_link};
      return {};
    }
    auto fd = open_beneath(root_, parent);
    if (!fd) {
      return std::unexpected(fd.error());
    }
    const int raw = fd->get();
    dir = Dir{raw, std::move(*fd), parent, dir.through_link};
    return {};
  }

  Resolve resolve_;
  int root_;
  const Confined* confined_;
  bool create_;
  LinkBudget* links_;
};

Expected<bool> NameWalk::run(Dir& dir, std::deque<std::string> todo, bool more_below, std::size_t from_link) {
  bool made_here = false;  // the directory `dir` is now was made by this walk
  // Set while a link's text has climbed above the root: the place reached, as absolute names, which
  // is not looked at (it is outside) until it comes back within the root's canonical path.
  bool above_root = false;
  std::vector<std::string> outside;

  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    const bool linked = from_link > 0;
    from_link -= linked ? 1 : 0;
    if (above_root) {
      if (name == "..") {
        if (!outside.empty()) {
          outside.pop_back();
        }
      } else {
        outside.push_back(std::move(name));
      }
      if (outside == confined_->canonical_) {
        above_root = false;
        dir = confined_->root_dir();
        dir.through_link = true;
      }
      continue;
    }
    if (name == ".." && resolve_ != Resolve::kernel) {
      made_here = false;
      if (!dir.path.empty()) {
        if (auto up = climb(dir); !up) {
          return std::unexpected(up.error());
        }
        continue;
      }
      // Above the root only a link's text may go, and only to come back within the root's
      // canonical path; a name the caller gave is refused as RESOLVE_BENEATH refuses it.
      if (resolve_ != Resolve::confined || !linked || !confined_->canonical_known_) {
        return std::unexpected(EXDEV);
      }
      if (!confined_->canonical_.empty()) {  // ".." of "/" is "/" itself
        above_root = true;
        outside.assign(confined_->canonical_.begin(), confined_->canonical_.end() - 1);
      }
      continue;
    }
    const bool last = todo.empty() && !more_below;
    const bool creatable = create_ && !linked;
    auto next = creatable && made_here ? Expected<Fd>(std::unexpected(ENOENT)) : open_name(dir.fd, name);
    bool made = false;
    if (!next && next.error() == ENOENT && creatable) {
      if (::mkdirat(dir.fd, name.c_str(), 0777) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return last_error();
      }
      next = open_name(dir.fd, name);  // made here, or by a racing process
    }
    if (!next && resolve_ == Resolve::kernel) {
      // The kernel followed any link: what is left in the way is a file, a link to one, or a
      // dangling link, which the mkdir above found taken.
      if (next.error() == ENOENT && create_) {
        return std::unexpected(EEXIST);
      }
      return std::unexpected(next.error() == ENOTDIR ? in_the_way(last) : next.error());
    }
    if (!next && next.error() == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return last_error();
      }
      if (S_ISLNK(st.st_mode) && resolve_ == Resolve::beneath) {
        return std::unexpected(ELOOP);
      }
      if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
        // A directory again (another process swapped it back meanwhile), or a link: either way the
        // name costs a link's worth, which bounds a swapping loop too.
        if (links_ == nullptr || !links_->spend()) {
          return std::unexpected(ELOOP);
        }
      }
      if (S_ISDIR(st.st_mode)) {
        todo.push_front(std::move(name));
        from_link += linked ? 1 : 0;
        continue;
      }
      if (!S_ISLNK(st.st_mode)) {
        return std::unexpected(create_ ? in_the_way(last) : ENOTDIR);
      }
      auto text = read_link(dir.fd, name.c_str());
      if (!text && text.error() == EINVAL) {
        todo.push_front(std::move(name));  // no link any more: swapped again since the look
        from_link += linked ? 1 : 0;
        continue;
      }
      if (!text) {
        return std::unexpected(text.error());
      }
      std::deque<std::string> tokens = owned(path_components(*text));
      if (text->starts_with('/')) {
        if (!confined_->canonical_known_) {
          return std::unexpected(EXDEV);
        }
        if (confined_->canonical_.empty()) {  // the root is "/"
          dir = confined_->root_dir();
        } else {
          above_root = true;
          outside.clear();
        }
      }
      made_here = false;
      dir.through_link = true;
      from_link += tokens.size();
      todo.insert(todo.begin(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
      continue;
    }
    if (!next) {
      // Making the path, a link that leads to nothing stands where a directory should be.
      return std::unexpected(next.error() == ENOENT && linked && create_ ? EEXIST : next.error());
    }
    made_here = made;
    dir.fd = next->get();
    dir.holder = std::move(*next);
    if (!dir.path.empty()) {
      dir.path += '/';
    }
    dir.path += name;
  }
  if (above_root) {
    return std::unexpected(EXDEV);
  }
  return made_here;
}

Expected<Fd> open_beneath(int dir, std::string_view path) {
  if (!openat2_refused) {
    auto fd = open_in_pieces(dir, path, openat2_beneath);
    if (fd || (fd.error() != ENOSYS && fd.error() != EPERM)) {
      return fd;
    }
    openat2_refused = true;
  }
  if (path.starts_with('/')) {
    return std::unexpected(EXDEV);  // an absolute path starts above any directory
  }
  Dir at{dir, Fd(), "", false};
  auto walked = NameWalk(Resolve::beneath, dir, nullptr, false, nullptr).run(at, owned(path_components(path)), false);
  if (!walked) {
    return std::unexpected(walked.error());
  }
  if (!at.holder.valid()) {  // a path of no names: `dir` itself, reopened
    const int fd = ::openat(dir, ".", kDirectoryHandle);
    return fd >= 0 ? Expected<Fd>(Fd(fd)) : last_error();
  }
  return std::move(at.holder);
}

Expected<std::string> read_link(int dir, const char* name) {
  std::string text(PATH_MAX, '\0');  // Linux keeps link texts shorter than PATH_MAX
  const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
  if (n < 0) {
    return last_error();
  }
  text.resize(static_cast<std::size_t>(n));
  return text;
}

Expected<Confined> Confined::open(std::string_view root, bool create, bool more_below) {
  const std::string_view path = root.empty() ? std::string_view(".") : root;
  // Nearly always the root is already there: one open.
  auto fd = open_at_any_length(AT_FDCWD, path, kDirectoryHandle);
  bool made = false;
  if (!fd && create) {
    auto start = open_at_any_length(AT_FDCWD, root.starts_with('/') ? "/" : ".", kDirectoryHandle);
    if (!start) {
      return std::unexpected(start.error());
    }
    Dir at{start->get(), std::move(*start), "", false};
    auto walked =
        NameWalk(Resolve::kernel, AT_FDCWD, nullptr, true, nullptr).run(at, owned(path_components(root)), more_below);
    if (!walked) {
      return std::unexpected(walked.error());
    }
    made = *walked;
    fd = std::move(at.holder);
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
  const std::string resolved = canonical_path(path).value_or("");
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
  // The names that lead there, without "." or empty ones: a link's ".." later climbs by them.
  std::string names;
  for (const std::string_view name : path_components(path)) {
    names.append(names.empty() ? "" : "/").append(name);
  }
  const int raw = fd->get();
  return Dir{raw, std::move(*fd), std::move(names), false};
}

Expected<bool> Confined::descend(Dir& dir, std::span<const std::string_view> names, bool create,
                                 LinkBudget& links) const {
  return NameWalk(Resolve::confined, root_.get(), this, create, &links).run(dir, owned(names), false);
}

Expected<Confined::Followed> Confined::follow(const Dir& at, std::string_view text, LinkBudget& links) const {
  std::deque<std::string> tokens = owned(path_components(text));
  std::string name = ".";
  if (!tokens.empty() && tokens.back() != ".." && !text.ends_with('/')) {
    name = std::move(tokens.back());
    tokens.pop_back();
  }
  Dir dir{at.fd, Fd(), at.path, true};
  if (text.starts_with('/')) {
    if (!canonical_known_) {
      return std::unexpected(EXDEV);
    }
    // From the root, as many ".." as it is deep reach "/", from where the absolute names come down:
    // the walk follows them lexically outside the root and takes them back in at its path.
    dir = root_dir();
    dir.through_link = true;
    tokens.insert(tokens.begin(), canonical_.size(), "..");
  }
  const std::size_t from_link = tokens.size();
  if (auto walked =
          NameWalk(Resolve::confined, root_.get(), this, false, &links).run(dir, std::move(tokens), false, from_link);
      !walked) {
    return std::unexpected(walked.error());
  }
  return Followed{std::move(dir), std::move(name)};
}

Expected<Fd> open_no_follow(int dir, const char* name, int flags, struct stat& st) {
  const int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return last_error();
  }
  Fd file(fd);
  if (::fstat(fd, &st) != 0) {
    return last_error();
  }
  return file;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return FileId::of(a) == FileId::of(b) && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace kestrin::sys
