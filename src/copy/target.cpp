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
  [[maybe_unused]] const auto held = held_root(false, false);  // a missing root waits for the first copy
}

sys::Expected<const sys::Confined*> Target::held_root(bool create, bool more_below) {
  if (!confined_) {
    auto opened = sys::Confined::open(root_, create, more_below);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    id_ = opened->id();
    confined_.emplace(std::move(*opened));
  }
  return &*confined_;
}

sys::Walked<const sys::Dir*> Target::directory(std::string_view below, sys::LinkBudget& links) {
  if (dir_.fd >= 0 && below == dir_below_) {
    return &dir_;  // a sibling of the last file
  }
  const auto names = sys::path_components(below);
  const auto root = held_root(true, !names.empty());
  if (!root) {
    return std::unexpected(sys::Verdict::system(root.error()));
  }
  std::span<const std::string_view> rest = names;
  rest = rest.subspan(dir_.fd >= 0 && sys::lies_below(below, dir_below_) ? dir_depth_ : start_from(**root, names));
  dir_below_.clear();
  dir_takes_renames_.reset();
  if (auto walked = (*root)->descend(dir_, rest, true, links); !walked) {
    forget();
    return std::unexpected(walked.error());
  }
  dir_below_ = below;
  dir_depth_ = names.size();
  return &dir_;
}

// In a root this run made, what the directory shares with the last one exists, and nothing else
// below it; elsewhere any part of it may. That part is reached in one lookup from the root (a few
// for a path longer than PATH_MAX), however deep it lies, and the walk goes on from the root where
// it is not there. Returns how many of `names` the directory reached stands for.
std::size_t Target::start_from(const sys::Confined& confined, std::span<const std::string_view> names) {
  std::size_t known = names.size();
  if (confined.made()) {
    known = 0;
    const auto last = dir_.fd >= 0 ? sys::path_components(dir_below_) : std::vector<std::string_view>{};
    while (known < names.size() && known < last.size() && names[known] == last[known]) {
      ++known;
    }
  }
  forget();  // a copy holds at most three descriptors besides the root's, and the lookup needs two
  auto reached = confined.reach(names.first(known));
  dir_ = reached ? std::move(*reached) : confined.root_dir();
  return reached ? known : 0;
}

sys::Walked<sys::Place> Target::place(const sys::Dir& at, std::string_view name, sys::LinkBudget& links) const {
  if (!confined_) {
    return std::unexpected(sys::Verdict::system(ENOENT));  // no directory was handed out, so there is nothing below
  }
  return confined_->place(at, name, links);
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
