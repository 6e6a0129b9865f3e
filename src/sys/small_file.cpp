#include "sys/small_file.hpp"

#include "sys/open.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrin::sys {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// Whether `st` describes a file this reader will take: a regular file within the cap.
int unusable(const struct stat& st, std::size_t cap) {
  if (!S_ISREG(st.st_mode)) {
    return EINVAL;
  }
  return static_cast<std::size_t>(st.st_size) > cap ? EFBIG : 0;
}

// The target of the link `name` in `dir`.
Expected<std::string> link_text(int dir, const char* name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
    if (n < 0) {
      return last_error();
    }
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Reads the open regular file `file`, whose size `st` gives, up to `cap` bytes.
Expected<std::string> read_open_file(const Fd& file, struct stat& st, std::size_t cap) {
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

}  // namespace

Expected<std::string> read_small_file(std::string_view path, std::size_t cap) {
  // Links at the final name are followed here, one at a time, so that the open itself never
  // follows one: a name swapped for a link after its look fails the open with ELOOP.
  std::string current(path);
  for (int links = 0;; ++links) {
    const auto at = at_path(current);
    if (!at) {
      return std::unexpected(at.error());
    }
    const std::string name(at->name);
    struct stat st {};
    if (::fstatat(at->dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return last_error();
    }
    if (S_ISLNK(st.st_mode)) {
      if (links == kMaxLinks) {
        return std::unexpected(ELOOP);
      }
      auto text = link_text(at->dir, name.c_str());
      if (!text) {
        return std::unexpected(text.error());
      }
      // A relative link is read from the directory that holds it.
      current = text->starts_with('/') ? std::move(*text) : join_path(split_last(current).parent, *text);
      continue;
    }
    if (const int error = unusable(st, cap)) {
      return std::unexpected(error);
    }
    const int fd = ::openat(at->dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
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
    return read_open_file(file, st, cap);
  }
}

}  // namespace kestrin::sys
