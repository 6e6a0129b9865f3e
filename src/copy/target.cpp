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
    fd = std::move(made->dir);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return sys::last_error();
  }
  id_ = sys::FileId::of(st);
  return fd;
}

sys::Expected<int> Target::directory(std::string_view below) {
  const auto names = sys::path_components(below);
  const auto [cached_end, wanted_end] = std::mismatch(dir_names_.begin(), dir_names_.end(), names.begin(), names.end());
  const std::size_t common = static_cast<std::size_t>(wanted_end - names.begin());
  if (dir_.valid() && cached_end == dir_names_.end() && wanted_end == names.end()) {
    return dir_.get();
  }

  // Start from the last directory, climbing to the common ancestor, when it was reached without a
  // link; otherwise from the root.
  sys::Fd start;
  int base = -1;
  if (dir_.valid() && dir_physical_) {
    if (common == dir_names_.size()) {
      base = dir_.get();
    } else {
      std::string up = "..";
      for (std::size_t i = common + 1; i < dir_names_.size(); ++i) {
        up += "/..";
      }
      if (auto climbed = sys::open_at_any_length(dir_.get(), up, kPathFlags)) {
        start = std::move(*climbed);
        base = start.get();
      }
    }
  }
  // A copy may hold three descriptors: the walk below uses two besides its starting point.
  if (base != dir_.get()) {
    forget();
  }
  std::size_t done = common;
  if (base < 0) {
    auto root = open_root();
    if (!root) {
      // Below a root that is a file, making a directory fails as it would below any other file.
      return std::unexpected(root.error() == EEXIST && !names.empty() ? ENOTDIR : root.error());
    }
    start = std::move(*root);
    base = start.get();
    done = 0;
  }
  // The root was opened by now (here or for the last directory), so its identity is known.
  auto reached = sys::open_directories(base, std::span(names).subspan(done), true, sys::Links::follow_within,
                                       id_.value_or(sys::FileId{}));
  if (!reached) {
    return std::unexpected(reached.error());
  }
  dir_physical_ = !reached->through_link;
  dir_ = std::move(reached->dir);
  dir_names_.assign(names.begin(), names.end());
  return dir_.get();
}

bool Target::contains(int dir) const { return id_ && sys::is_within(dir, *id_); }

void Target::forget() {
  dir_.reset();
  dir_names_.clear();
}

}  // namespace kestrin
