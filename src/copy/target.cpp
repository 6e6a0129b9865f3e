#include "copy/target.hpp"

#include "sys/open.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace kestrin {

namespace {

constexpr int kPathFlags = O_PATH | O_DIRECTORY;

}  // namespace

Target::Target(std::string root) : root_(std::move(root)), umask_(::umask(0)) {
  ::umask(umask_);
  struct stat st {};
  if (auto at = sys::at_path(root_); at && ::fstatat(at->dir, std::string(at->name).c_str(), &st, 0) == 0) {
    id_ = sys::FileId::of(st);
  }
}

sys::Expected<sys::Fd> Target::open_root() {
  // Nearly always the root is already there: one open. It is wherever the user pointed, so links on
  // the way to it are followed.
  auto fd =
      sys::open_at_any_length(AT_FDCWD, root_.empty() ? std::string_view(".") : std::string_view(root_), kPathFlags);
  if (!fd) {
    auto start = sys::open_at_any_length(AT_FDCWD, root_.starts_with('/') ? "/" : ".", kPathFlags);
    if (!start) {
      return start;
    }
    const auto names = sys::path_components(root_);
    auto made = sys::open_directories(start->get(), names, true, sys::Links::follow);
    if (!made) {
      return std::unexpected(made.error());
    }
    root_made_ = made->first_made < names.size();
    fd = std::move(made->dir);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return sys::last_error();
  }
  id_ = sys::FileId::of(st);
  return fd;
}

namespace {

// Whether `path` is `prefix` followed by a separator and more: a directory below it. The search's
// own paths are plain names joined by "/", so this finds the common cases without splitting.
bool lies_below(std::string_view path, std::string_view prefix) {
  return prefix.empty() ? !path.empty()
                        : path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

// ".." once for each name: the way up from a directory that many levels down.
std::string climb(std::size_t levels) {
  std::string up = "..";
  for (std::size_t i = 1; i < levels; ++i) {
    up += "/..";
  }
  return up;
}

}  // namespace

sys::Expected<int> Target::directory(std::string_view below) {
  if (dir_.valid() && below == dir_below_) {
    return dir_.get();  // a sibling of the last file
  }
  // From the last directory, when it was reached without a link: down from it when the wanted one
  // lies below it, else up to the common ancestor first. Otherwise from the root.
  sys::Fd start;
  int base = -1;
  std::size_t base_depth = 0;
  std::vector<std::string_view> names;
  std::size_t done = 0;
  if (dir_.valid() && dir_physical_) {
    if (lies_below(below, dir_below_)) {
      base = dir_.get();
      base_depth = dir_depth_;
      names = sys::path_components(below.substr(dir_below_.size()));
    } else {
      names = sys::path_components(below);
      const auto cached = sys::path_components(dir_below_);
      const auto [cached_end, wanted_end] = std::mismatch(cached.begin(), cached.end(), names.begin(), names.end());
      done = static_cast<std::size_t>(cached_end - cached.begin());
      if (done == cached.size()) {
        base = dir_.get();
      } else if (auto climbed = sys::open_at_any_length(dir_.get(), climb(cached.size() - done), kPathFlags)) {
        start = std::move(*climbed);
        base = start.get();
      }
      base_depth = done;
    }
  }
  // A copy may hold three descriptors: the walk below uses two besides its starting point.
  if (base != dir_.get()) {
    forget();
  }
  if (base < 0) {
    names = sys::path_components(below);
    done = 0;
    base_depth = 0;
    auto root = open_root();
    if (!root) {
      // Below a root that is a file, making a directory fails as it would below any other file.
      return std::unexpected(root.error() == EEXIST && !names.empty() ? ENOTDIR : root.error());
    }
    start = std::move(*root);
    base = start.get();
    made_from_ = root_made_ ? 0 : kNone;
  }
  const std::span<const std::string_view> rest = std::span(names).subspan(done);
  if (rest.empty() && start.valid()) {
    dir_ = std::move(start);  // the root, or an ancestor of the last directory reached by climbing
    dir_physical_ = true;
  } else {
    // The root was opened by now (here or for the last directory), so its identity is known.
    auto reached = sys::open_directories(base, rest, true, sys::Links::follow_within, id_.value_or(sys::FileId{}),
                                         base_depth >= made_from_);
    if (!reached) {
      return std::unexpected(reached.error());
    }
    if (base_depth < made_from_) {
      made_from_ = reached->first_made < rest.size() ? base_depth + reached->first_made + 1 : kNone;
    }
    dir_physical_ = !reached->through_link;
    dir_ = std::move(reached->dir);
  }
  dir_depth_ = base_depth + rest.size();
  dir_below_ = below;
  return dir_.get();
}

bool Target::contains(int dir) const { return id_ && sys::is_within(dir, *id_); }

void Target::forget() {
  dir_.reset();
  dir_below_.clear();
}

}  // namespace kestrin
