#include "copy/target.hpp"

#include "sys/path.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kestrin {

namespace {

// Whether `path` is `prefix` followed by a separator and more: a directory below it. The search's
// own paths are plain names joined by "/", so this finds the common cases without splitting.
bool lies_below(std::string_view path, std::string_view prefix) {
  return prefix.empty() ? !path.empty()
                        : path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// The directory's append-only and immutable flags, from statx where the file system reports them,
// else from the flags ioctl (which needs a descriptor that is not O_PATH).
bool refuses_removal(int dir) {
  struct statx stx {};
  if (::statx(dir, "", AT_EMPTY_PATH, 0, &stx) == 0 &&
      (stx.stx_attributes_mask & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0) {
    return (stx.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
  }
  const sys::Fd opened(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  return opened.valid() && ::ioctl(opened.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

}  // namespace

Target::Target(std::string root) : root_(std::move(root)), umask_(::umask(0)) {
  ::umask(umask_);
  if (auto held = sys::Confined::open(root_, false)) {
    id_ = held->id();
    confined_.emplace(std::move(*held));
  }
}

sys::Expected<const sys::Confined*> Target::held_root() {
  if (!confined_) {
    auto made = sys::Confined::open(root_, true);
    if (!made) {
      return std::unexpected(made.error());
    }
    id_ = made->id();
    confined_.emplace(std::move(*made));
  }
  return &*confined_;
}

sys::Expected<const sys::Dir*> Target::directory(std::string_view below) {
  if (dir_.fd >= 0 && below == dir_below_) {
    return &dir_;  // a sibling of the last file
  }
  const auto root = held_root();
  const auto names = sys::path_components(below);
  if (!root) {
    // Below a root that is a file, making a directory fails as it would below any other file.
    return std::unexpected(root.error() == EEXIST && !names.empty() ? ENOTDIR : root.error());
  }
  const sys::Confined& confined = **root;
  std::size_t base_depth = 0;
  std::span<const std::string_view> rest = names;
  if (dir_.fd >= 0 && lies_below(below, dir_below_)) {
    // Down from the last directory: only the further names are looked up.
    base_depth = dir_depth_;
    rest = rest.subspan(base_depth);
  } else {
    // How many leading names this directory shares with the last one, where that tells what exists.
    std::size_t shared = 0;
    if (dir_.fd >= 0 && confined.made()) {
      const auto last = sys::path_components(dir_below_);
      while (shared < names.size() && shared < last.size() && names[shared] == last[shared]) {
        ++shared;
      }
    }
    forget();  // a copy holds at most three descriptors besides the root's, and the lookup needs two
    // In a root this run made, a directory exists only where the run made one, and the walk, depth
    // first, does not come back into a directory it has left: what this path shares with the last
    // one exists, and the names after that are new. A wrong guess costs one call (a name that exists
    // is made, which fails, and then opened). Elsewhere any directory may exist already.
    const std::size_t known = confined.made() ? shared : names.size();
    made_from_ = confined.made() ? shared : kNone;
    // The part that exists, reached without a link: one lookup from the root (a few for a path
    // longer than PATH_MAX), however deep it lies.
    const std::string_view existing =
        known == 0 ? std::string_view{}
                   : below.substr(
                         0, static_cast<std::size_t>(names[known - 1].data() + names[known - 1].size() - below.data()));
    auto reached = known == 0 ? sys::Expected<sys::Dir>(std::unexpected(ENOENT)) : confined.reach(existing);
    if (reached) {
      dir_ = std::move(*reached);
      base_depth = known;
      rest = rest.subspan(known);
    } else {
      dir_ = confined.root_dir();
    }
  }
  dir_below_.clear();
  dir_takes_renames_.reset();
  const bool dir_is_new = base_depth >= made_from_;
  auto made = confined.descend(dir_, rest, true, dir_is_new);
  if (!made) {
    forget();
    return std::unexpected(made.error());
  }
  if (base_depth < made_from_ && made->first != sys::Made::kNone) {
    made_from_ = base_depth + made->first + 1;
  }
  dir_below_ = below;
  dir_depth_ = names.size();
  return &dir_;
}

sys::Expected<sys::Confined::Followed> Target::follow(const sys::Dir& at, std::string_view text) const {
  if (!confined_) {
    return std::unexpected(ENOENT);  // no directory was handed out, so there is nothing to follow from
  }
  return confined_->follow(at, text);
}

bool Target::takes_renames(const sys::Dir& dir) {
  if (dir.fd != dir_.fd) {
    return !refuses_removal(dir.fd);
  }
  if (!dir_takes_renames_) {
    dir_takes_renames_ = !refuses_removal(dir.fd);
  }
  return *dir_takes_renames_;
}

void Target::forget() {
  dir_ = sys::Dir{};
  dir_below_.clear();
  dir_takes_renames_.reset();
}

}  // namespace kestrin
