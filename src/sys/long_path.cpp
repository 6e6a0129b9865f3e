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

// at_path relative to `dir`: the directory to resolve the last name against, and that name.
std::expected<AtPath, int> split_at(int dir, std::string_view path) {
  if (path.size() < PATH_MAX) {
    return AtPath{Fd(), dir, path};
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') {
    --end;  // a trailing separator does not make a component of its own
  }
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) {
    return std::unexpected(ENAMETOOLONG);  // one name longer than PATH_MAX
  }
  const int fd = open_directory_pieces(dir, path.substr(0, slash == 0 ? 1 : slash));
  if (fd < 0) {
    return std::unexpected(-fd);
  }
  return AtPath{Fd(fd), fd, path.substr(slash + 1, end - slash - 1)};
}

}  // namespace

std::expected<AtPath, int> at_path(std::string_view path) { return split_at(AT_FDCWD, path); }

int open_at_any_length(int dir, std::string_view path, int flags, unsigned mode) {
  const auto at = split_at(dir, path);
  if (!at) {
    return -at.error();
  }
  const int fd = ::openat(at->dir, std::string(at->name).c_str(), flags | O_CLOEXEC, mode);
  return fd < 0 ? -errno : fd;
}

}  // namespace kestrin::sys
