#include "copy/directories.hpp"

#include "sys/long_path.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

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

}  // namespace

std::expected<sys::Fd, int> open_creating_directories(std::string_view path) {
  // Nearly always the directory is already there: one open, no walk.
  const int fd = sys::open_at_any_length(AT_FDCWD, path.empty() ? std::string_view(".") : path, kDirectoryFlags);
  if (fd >= 0) {
    return sys::Fd(fd);
  }
  return walk_creating(path);
}

}  // namespace kestrin
