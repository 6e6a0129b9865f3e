/*
 * Opens paths of any length by walking them in pieces the kernel accepts, and asks the C library
 * for canonical and current paths. A short path goes to openat() whole; for a longer one at_path()
 * opens the parent through open_in_pieces() and leaves only the last name to resolve. Failures
 * come back as errno values.
 */
#include "sys/open.hpp"

#include "sys/path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace kestrin::sys {

Expected<Fd> open_at(int dir, const char* name, int flags, mode_t mode) {
  const int fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  return fd >= 0 ? Expected<Fd>(Fd(fd)) : last_error();
}

namespace {

Expected<Fd> open_directory_handle(int dir, const char* name) { return open_at(dir, name, kDirectoryHandle); }

// A string the C library allocated, copied and freed; null is the call's failure, in errno.
Expected<std::string> taken_over(char* text) {
  const std::unique_ptr<char, decltype(&std::free)> held(text, &std::free);
  return held ? Expected<std::string>(held.get()) : last_error();
}

}  // namespace

Expected<Fd> open_in_pieces(int dir, std::string_view path, Expected<Fd> (*open_piece)(int base, const char* piece)) {
  Fd current;
  int base = dir;
  std::string piece;
  while (!path.empty()) {
    std::size_t cut = path.size();
    // PATH_MAX counts the terminating null, so with 4096 a piece holds at most 4095 bytes.
    if (cut >= PATH_MAX) {
      // The longest leading part that fits and ends at a separator.
      cut = path.rfind('/', PATH_MAX - 1);
      // A cut at 0 would give an empty piece: the first name after the leading slash is itself too
      // long.
      if (cut == std::string_view::npos || cut == 0) {
        return std::unexpected(ENAMETOOLONG);
      }
    }
    piece.assign(path.substr(0, cut));
    auto fd = open_piece(base, piece.c_str());
    if (!fd) {
      return fd;
    }
    // The previous directory is closed only here, after the next piece was opened relative to it.
    current = std::move(*fd);
    base = current.get();
    // A separator left in front would make the rest absolute and restart it at the root.
    path = strip_leading_separators(path.substr(cut));
  }
  if (!current.valid()) {
    return open_piece(dir, ".");
  }
  return current;
}

Expected<AtPath> at_path(std::string_view path, int dir) {
  if (path.size() < PATH_MAX) {
    return AtPath{Fd(), dir, path};
  }
  const PathSplit split = split_last(path);
  if (split.parent.empty()) {
    return std::unexpected(ENAMETOOLONG);  // one name longer than PATH_MAX
  }
  auto parent = open_in_pieces(dir, split.parent, open_directory_handle);
  if (!parent) {
    return std::unexpected(parent.error());
  }
  // Read before the move, which leaves `parent` holding -1.
  const int fd = parent->get();
  return AtPath{std::move(*parent), fd, split.name};
}

Expected<Fd> open_at_any_length(int dir, std::string_view path, int flags, mode_t mode) {
  // `at` owns the parent descriptor, so it must live until open_at() returns.
  const auto at = at_path(path, dir);
  if (!at) {
    return std::unexpected(at.error());
  }
  return open_at(at->dir, std::string(at->name).c_str(), flags, mode);
}

std::optional<std::string> canonical_path(std::string_view path) {
  auto resolved = taken_over(::realpath(std::string(path).c_str(), nullptr));
  return resolved ? std::optional<std::string>(std::move(*resolved)) : std::nullopt;
}

Expected<std::string> current_directory() {
  // getcwd(nullptr, 0) allocates as much as the path needs, however deep the directory is.
  return taken_over(::getcwd(nullptr, 0));
}

}  // namespace kestrin::sys
