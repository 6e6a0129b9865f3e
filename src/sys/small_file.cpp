#include "sys/small_file.hpp"

#include "sys/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrin::sys {

namespace {

// Whether `st` describes a file this reader will take: a regular file within the cap.
int unusable(const struct stat& st, std::size_t cap) {
  if (!S_ISREG(st.st_mode)) {
    return EINVAL;
  }
  return static_cast<std::size_t>(st.st_size) > cap ? EFBIG : 0;
}

}  // namespace

Expected<std::string> read_small_file(std::string_view path, std::size_t cap) {
  const auto at = at_path(path);
  if (!at) {
    return std::unexpected(at.error());
  }
  const std::string name(at->name);
  struct stat st {};
  if (::fstatat(at->dir, name.c_str(), &st, 0) != 0) {
    return last_error();
  }
  if (const int error = unusable(st, cap)) {
    return std::unexpected(error);
  }
  const int fd = ::openat(at->dir, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return last_error();
  }
  const Fd file(fd);
  if (::fstat(file.get(), &st) != 0) {
    return last_error();
  }
  if (const int error = unusable(st, cap)) {
    return std::unexpected(error);
  }
  std::string contents;
  contents.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (contents.size() < cap) {
    const ssize_t n = ::read(file.get(), buffer, std::min(sizeof buffer, cap - contents.size()));
    if (n > 0) {
      contents.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return contents;
    } else if (errno != EINTR) {
      return last_error();
    }
  }
  // Exactly `cap` bytes read, and the end not seen: the file is whole only if it says it has that
  // size. Reading one byte more to find out would be reading past the cap.
  if (::fstat(file.get(), &st) != 0) {
    return last_error();
  }
  if (static_cast<std::size_t>(st.st_size) != cap) {
    return std::unexpected(EFBIG);
  }
  return contents;
}

}  // namespace kestrin::sys
