#include "sys/open.hpp"

#include "sys/path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace kestrin::sys {

namespace {

constexpr int kPathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens `path` below `dir` in pieces shorter than PATH_MAX, split at separators, each with
// `open_piece(base, piece)`; each piece's descriptor is the next one's base. An empty path opens ".".
template <typename OpenPiece>
Expected<Fd> open_in_pieces(int dir, std::string_view path, const OpenPiece& open_piece) {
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

Expected<Fd> open_at(int dir, const char* name, int flags, mode_t mode = 0) {
  const int fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  return fd >= 0 ? Expected<Fd>(Fd(fd)) : last_error();
}

// Set once openat2 has been refused: ENOSYS before Linux 5.6, and ENOSYS or EPERM from seccomp
// filters (containers) that do not know the call. It is then never tried again.
bool openat2_refused = false;

Expected<Fd> openat2_beneath(int dir, const char* path) {
  open_how how{};
  how.flags = kPathFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
    if (fd >= 0 || errno != EAGAIN || attempt == 8) {
      return fd >= 0 ? Expected<Fd>(Fd(fd)) : last_error();
    }
  }
}

// One step of a walk that found no directory at `name`: a symbolic link is followed (unless
// `links` refuses it); anything else ends the walk with the error a top-down mkdir would give.
Expected<Fd> follow_link(int dir, const char* name, bool last, Links links) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return last_error();
  }
  if (!S_ISLNK(st.st_mode)) {
    return std::unexpected(last ? EEXIST : ENOTDIR);
  }
  if (links == Links::refuse) {
    return std::unexpected(ELOOP);
  }
  auto fd = open_at(dir, name, kPathFlags);
  if (!fd) {
    // A dangling link stands where the directory goes; a link to a file is a file there.
    return std::unexpected(fd.error() == ENOENT || (fd.error() == ENOTDIR && last) ? EEXIST : fd.error());
  }
  return fd;
}

}  // namespace

Expected<Reached> open_directories(int dir, std::span<const std::string_view> names, bool create, Links links) {
  Reached reached;
  reached.first_made = names.size();
  int current = dir;
  std::string name;
  for (std::size_t i = 0; i < names.size(); ++i) {
    name.assign(names[i]);
    const bool last = i + 1 == names.size();
    // In a directory just made there is nothing to look up: the name is made straight away.
    const bool fresh = create && reached.first_made < i;
    auto next = fresh ? Expected<Fd>(std::unexpected(ENOENT)) : open_at(current, name.c_str(), kPathFlags | O_NOFOLLOW);
    if (!next && next.error() == ENOENT && create) {
      if (::mkdirat(current, name.c_str(), 0777) == 0) {
        reached.first_made = std::min(reached.first_made, i);
      } else if (errno != EEXIST) {
        return last_error();
      }
      next = open_at(current, name.c_str(), kPathFlags | O_NOFOLLOW);  // made here, or by a racing process
    }
    const bool linked = !next && next.error() == ENOTDIR;
    if (linked) {
      next = follow_link(current, name.c_str(), last, links);
    }
    if (!next) {
      return std::unexpected(next.error());
    }
    reached.dir = std::move(*next);
    current = reached.dir.get();
  }
  if (!reached.dir.valid()) {
    auto self = open_at(dir, ".", kPathFlags);
    if (!self) {
      return std::unexpected(self.error());
    }
    reached.dir = std::move(*self);
  }
  return reached;
}

Expected<Fd> open_beneath(int dir, std::string_view path) {
  if (!openat2_refused) {
    auto fd = open_in_pieces(dir, path, openat2_beneath);
    if (fd || (fd.error() != ENOSYS && fd.error() != EPERM)) {
      return fd;
    }
    openat2_refused = true;
  }
  const auto names = path_components(path);
  auto reached = open_directories(dir, names, false, Links::refuse);
  if (!reached) {
    return std::unexpected(reached.error());
  }
  return std::move(reached->dir);
}

Expected<AtPath> at_path(std::string_view path) {
  if (path.size() < PATH_MAX) {
    return AtPath{Fd(), AT_FDCWD, path};
  }
  const PathSplit split = split_last(path);
  if (split.parent.empty()) {
    return std::unexpected(ENAMETOOLONG);  // one name longer than PATH_MAX
  }
  auto dir = open_in_pieces(AT_FDCWD, split.parent,
                            [](int base, const char* piece) { return open_at(base, piece, kPathFlags); });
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
  auto parent =
      open_in_pieces(dir, split.parent, [](int base, const char* piece) { return open_at(base, piece, kPathFlags); });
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
