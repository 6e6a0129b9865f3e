#include "copy/directories.hpp"

#include "sys/long_path.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kestrin {

namespace {

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// True when `name` in `dir` is a directory, symbolic links followed.
bool is_directory_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Makes the directory `name` in `dir` unless a directory (or a link to one) already stands there,
// then opens it. A directory that appeared in the meantime is as good as one made here.
std::expected<sys::Fd, int> make_and_open(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0777) != 0) {
    const int err = errno;
    if (!is_directory_at(dir, name.c_str())) {
      return std::unexpected(err);
    }
  }
  const int fd = ::openat(dir, name.c_str(), kDirectoryFlags);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  return sys::Fd(fd);
}

// Walks `path` one name at a time from "/" or the working directory, so no call ever sees more
// than one name and depth does not matter. From the first missing name on, every name is created.
// Any other failure on the way is the failure, as a mkdir of the whole path would report it; only
// the last name is always tried with mkdir, which tells a file standing there (EEXIST) from a file
// standing at an ancestor (ENOTDIR).
std::expected<sys::Fd, int> walk_creating(std::string_view path) {
  const int start = ::open(path.starts_with('/') ? "/" : ".", kDirectoryFlags);
  if (start < 0) {
    return std::unexpected(errno);
  }
  sys::Fd current(start);
  const auto names = sys::path_components(path);
  bool creating = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    if (!creating) {
      const int fd = ::openat(current.get(), name.c_str(), kDirectoryFlags);
      if (fd >= 0) {
        current.reset(fd);
        continue;
      }
      if (errno != ENOENT && i + 1 < names.size()) {
        return std::unexpected(errno);
      }
      creating = true;
    }
    auto next = make_and_open(current.get(), name);
    if (!next) {
      return next;
    }
    current = std::move(*next);
  }
  return current;
}

// Opens the directory `path` below `dir`, refusing (EXDEV) any resolution that would leave `dir`,
// through ".." or a symbolic link. Returns the descriptor or -errno.
int open_beneath(int dir, const char* path) {
  open_how how{};
  how.flags = kDirectoryFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
    if (fd >= 0 || errno != EAGAIN || attempt == 8) {
      return fd >= 0 ? fd : -errno;
    }
  }
}

}  // namespace

std::expected<sys::Fd, int> open_creating_beneath(int root, std::string_view relative) {
  const std::string whole(relative);
  // Nearly always the directory is already there: one lookup.
  if (whole.size() < PATH_MAX) {
    const int fd = open_beneath(root, whole.empty() ? "." : whole.c_str());
    if (fd >= 0 || (fd != -ENOENT && fd != -ENOTDIR)) {
      return fd >= 0 ? std::expected<sys::Fd, int>(sys::Fd(fd)) : std::unexpected(-fd);
    }
  }
  // Each step is looked up from the root while the path fits, so that a link may lead anywhere below
  // the root; deeper, from the directory before it. The errors are those of making the tree top-down:
  // a file at the last name is EEXIST, at an earlier one ENOTDIR, and a dangling link is EEXIST.
  const auto names = sys::path_components(relative);
  sys::Fd current;
  int base = root;
  std::string prefix;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    prefix += (prefix.empty() ? "" : "/") + name;
    const auto open_step = [&] {
      return prefix.size() < PATH_MAX ? open_beneath(root, prefix.c_str()) : open_beneath(base, name.c_str());
    };
    int fd = open_step();
    if (fd == -ENOENT) {
      if (::mkdirat(base, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return std::unexpected(errno);
      }
      fd = open_step();
      if (fd == -ENOENT) {
        return std::unexpected(EEXIST);  // a dangling link stands where the directory goes
      }
    }
    if (fd == -ENOTDIR && i + 1 == names.size()) {
      return std::unexpected(EEXIST);
    }
    if (fd < 0) {
      return std::unexpected(-fd);
    }
    current.reset(fd);
    base = fd;
  }
  if (!current.valid()) {
    const int fd = ::openat(root, ".", kDirectoryFlags);
    return fd >= 0 ? std::expected<sys::Fd, int>(sys::Fd(fd)) : std::unexpected(errno);
  }
  return current;
}

std::expected<sys::Fd, int> open_creating_directories(std::string_view path) {
  // Nearly always the directory is already there: one open, no walk.
  const int fd = sys::open_at_any_length(AT_FDCWD, path.empty() ? std::string_view(".") : path, kDirectoryFlags);
  if (fd >= 0) {
    return sys::Fd(fd);
  }
  return walk_creating(path);
}

}  // namespace kestrin
