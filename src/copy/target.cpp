#include "copy/target.hpp"

#include "sys/path.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kestrin {

namespace {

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

sys::Expected<const sys::Confined*> Target::held_root(bool more_below) {
  if (!confined_) {
    auto made = sys::Confined::open(root_, true, more_below);
    if (!made) {
      return std::unexpected(made.error());
    }
    id_ = made->id();
    confined_.emplace(std::move(*made));
  }
  return &*confined_;
}

sys::Expected<const sys::Dir*> Target::directory(std::string_view below, sys::LinkBudget& links) {
  if (dir_.fd >= 0 && below == dir_below_) {
    return &dir_;  // a sibling of the last file
  }
  const auto names = sys::path_components(below);
  const auto root = held_root(!names.empty());
  if (!root) {
    return std::unexpected(root.error());
  }
  const sys::Confined& confined = **root;
  std::span<const std::string_view> rest = names;
  // Whether the directory the walk starts from was made by this run. A directory this run made
  // holds only what the run put in it, and the search, depth first, does not come back into a
  // directory it has left: so a name in it that the run has not asked for yet does not exist, and is
  // made without looking first. A wrong guess (another process, or a second root or location making
  // the same path) costs one failed mkdirat, after which the name is looked up like any other: the
  // guess saves calls and never decides where a file goes.
  bool start_new = false;
  if (dir_.fd >= 0 && sys::lies_below(below, dir_below_)) {
    // Down from the last directory: only the further names are looked up.
    rest = rest.subspan(dir_depth_);
    start_new = dir_new_;
  } else {
    // In a root this run made, what this directory shares with the last one exists; elsewhere any
    // part of it may. That part is reached in one lookup from the root (a few for a path longer
    // than PATH_MAX), however deep it lies, and the walk goes on from the root where it is not there.
    std::size_t known = names.size();
    if (confined.made()) {
      known = 0;
      const auto last = dir_.fd >= 0 ? sys::path_components(dir_below_) : std::vector<std::string_view>{};
      while (known < names.size() && known < last.size() && names[known] == last[known]) {
        ++known;
      }
    }
    forget();  // a copy holds at most three descriptors besides the root's, and the lookup needs two
    const std::string_view existing =
        known == 0 ? std::string_view{}
                   : below.substr(
                         0, static_cast<std::size_t>(names[known - 1].data() + names[known - 1].size() - below.data()));
    auto reached = confined.reach(existing);
    if (reached) {
      dir_ = std::move(*reached);
      rest = rest.subspan(known);
    } else {
      dir_ = confined.root_dir();
    }
    start_new = confined.made() && reached.has_value();  // the root itself is always reached
  }
  dir_below_.clear();
  dir_takes_renames_.reset();
  std::size_t guessed = 0;
  while (start_new && guessed < rest.size() && ::mkdirat(dir_.fd, std::string(rest[guessed]).c_str(), 0777) == 0) {
    // Opened from a borrowed copy: a name swapped meanwhile must not move the walk anywhere.
    sys::Dir made{dir_.fd, sys::Fd(), dir_.path, dir_.through_link};
    if (!confined.descend(made, rest.subspan(guessed, 1), false, links)) {
      break;  // looked up below like any other name
    }
    dir_ = std::move(made);
    ++guessed;
  }
  auto walked = confined.descend(dir_, rest.subspan(guessed), true, links);
  if (!walked) {
    forget();
    return std::unexpected(walked.error());
  }
  dir_new_ = confined.made() || *walked || (guessed == rest.size() && (guessed > 0 || start_new));
  dir_below_ = below;
  dir_depth_ = names.size();
  return &dir_;
}

sys::Expected<sys::Confined::Followed> Target::follow(const sys::Dir& at, std::string_view text,
                                                      sys::LinkBudget& links) const {
  if (!confined_) {
    return std::unexpected(ENOENT);  // no directory was handed out, so there is nothing to follow from
  }
  return confined_->follow(at, text, links);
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
