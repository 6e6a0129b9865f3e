#include "sys/open.hpp"

#include "sys/path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kestrin::sys {

namespace {

Expected<Fd> open_at(int dir, const char* name, int flags, mode_t mode = 0) {
  const int fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  return fd >= 0 ? Expected<Fd>(Fd(fd)) : last_error();
}

Expected<Fd> open_directory_handle(int dir, const char* name) { return open_at(dir, name, kDirectoryHandle); }

}  // namespace

Expected<Fd> open_in_pieces(int dir, std::string_view path, Expected<Fd> (*open_piece)(int base, const char* piece)) {
  Fd current;
  int base = dir;
  std::string piece;
  while (!path.empty()) {
    std::size_t cut = path.size();
    if (cut >= PATH_MAX) {
      // The longest leading part that fits and ends at a separator.
      cut = path.rfind('/', PATH_MAX - 1);
      if (cut == std::string_view::npos || cut == 0) {
        return std::unexpected(ENAMETOOLONG);
      }
    }
    piece.assign(path.substr(0, cut));
    auto fd = open_piece(base, piece.c_str());
    if (!fd) {
      return fd;
    }
    current = std::move(*fd);
    base = current.get();
    path = strip_leading_separators(path.substr(cut));
  }
  if (!current.valid()) {
    return open_piece(dir, ".");
  }
  return current;
}

Expected<AtPath> at_path(std::string_view path) {
  if (path.size() < PATH_MAX) {
    return AtPath{Fd(), AT_FDCWD, path};
  }
  const PathSplit split = split_last(path);
  if (split.parent.empty()) {
    return std::unexpected(ENAMETOOLONG);  // one name longer than PATH_MAX
  }
  auto dir = open_in_pieces(AT_FDCWD, split.parent, open_directory_handle);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  const int fd = dir->get();
  return AtPath{std::move(*dir), fd, split.name};
}

Expected<Fd> open_at_any_length(int dir, std::string_view path, int flags, mode_t mode) {
  if (path.size() < PATH_MAX) {
    return open_at(dir, std::string(path).c_str(), flags, mode);
  }
  const PathSplit split = split_last(path);
  if (split.parent.empty()) {
    return std::unexpected(ENAMETOOLONG);
  }
  auto parent = open_in_pieces(dir, split.parent, open_directory_handle);
  if (!parent) {
    return parent;
  }
  return open_at(parent->get(), std::string(split.name).c_str(), flags, mode);
}

std::optional<std::string> canonical_path(std::string_view path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr),
                                                             &std::free);
  if (!resolved) {
    return std::nullopt;
  }
  return std::string(resolved.get());
}

Expected<std::string> current_directory() {
  // getcwd(nullptr, 0) allocates as much as the path needs, however deep the directory is.
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    return last_error();
  }
  return std::string(cwd.get());
}

}  // namespace kestrin::sys
