#include "sys/long_path.hpp"

#include <fcntl.h>
#include <limits.h>

#include <cerrno>
#include <string>

namespace kestrin::sys {

int open_in_pieces(int dir, std::string_view path, const std::function<int(int, const char*)>& open_piece) {
  Fd current;
  int base = dir;
  std::string piece;
  while (!path.empty()) {
    std::size_t cut = path.size();
    if (cut >= PATH_MAX) {
      // The longest leading part that fits and ends at a separator.
      cut = path.rfind('/', PATH_MAX - 1);
      if (cut == std::string_view::npos || cut == 0) {
        return -ENAMETOOLONG;
      }
    }
    piece.assign(path.substr(0, cut));
    const int fd = open_piece(base, piece.c_str());
    if (fd < 0) {
      return fd;
    }
    current.reset(fd);
    base = fd;
    path.remove_prefix(cut);
    while (path.starts_with('/')) {
      path.remove_prefix(1);
    }
  }
  return current.valid() ? current.release() : open_piece(dir, ".");
}

namespace {

// Opens the directory `path` (relative to `dir`, any length) as an O_PATH handle. Returns -errno.
int open_directory_pieces(int dir, std::string_view path) {
  return open_in_pieces(dir, path, [](int base, const char* piece) {
    const int fd = ::openat(base, piece, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  });
}

}  // namespace

std::expected<AtPath, int> at_path(std::string_view path) {
  if (path.size() < PATH_MAX) {
    return AtPath{Fd(), AT_FDCWD, path};
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') {
    --end;  // a trailing separator does not make a component of its own
  }
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) {
    return std::unexpected(ENAMETOOLONG);  // one name longer than PATH_MAX
  }
  const std::string_view name = path.substr(slash + 1, end - slash - 1);
  const int fd = open_directory_pieces(AT_FDCWD, path.substr(0, slash == 0 ? 1 : slash));
  if (fd < 0) {
    return std::unexpected(-fd);
  }
  return AtPath{Fd(fd), fd, name};
}

int open_at_any_length(int dir, std::string_view path, int flags, unsigned mode) {
  if (path.size() < PATH_MAX) {
    const int fd = ::openat(dir, std::string(path).c_str(), flags | O_CLOEXEC, mode);
    return fd < 0 ? -errno : fd;
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') {
    --end;
  }
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) {
    return -ENAMETOOLONG;
  }
  const int parent_fd = open_directory_pieces(dir, path.substr(0, slash == 0 ? 1 : slash));
  if (parent_fd < 0) {
    return parent_fd;
  }
  const Fd parent(parent_fd);
  const std::string name(path.substr(slash + 1, end - slash - 1));
  const int fd = ::openat(parent.get(), name.c_str(), flags | O_CLOEXEC, mode);
  return fd < 0 ? -errno : fd;
}

}  // namespace kestrin::sys
