#include "sys/small_file.hpp"

#include "sys/confined.hpp"
#include "sys/open.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrin::sys {

namespace {

// Whether `st` describes a file this reader will take: a regular file within the cap.
Expected<void> usable(const struct stat& st, std::size_t cap) {
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(EINVAL);
  }
  if (static_cast<std::size_t>(st.st_size) > cap) {
    return std::unexpected(EFBIG);
  }
  return {};
}

// Reads the open regular file `file`, whose size `st` gives, up to `cap` bytes.
Expected<std::string> read_open_file(const Fd& file, struct stat& st, std::size_t cap) {
  std::string contents;
  contents.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (contents.size() < cap) {
    const ssize_t n =
        retried([&] { return ::read(file.get(), buffer, std::min(sizeof buffer, cap - contents.size())); });
    if (n == 0) {
      return contents;
    }
    if (n < 0) {
      return last_error();
    }
    contents.append(buffer, static_cast<std::size_t>(n));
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
  std::string current(path);
  LinkBudget links;
  for (;;) {
    if (current.empty()) {
      return std::unexpected(ENOENT);
    }
    const PathSplit split = split_last(current);
    // The name as written, a trailing "/" kept: it still says that only a directory will do.
    const std::string name =
        split.name == "." ? "." : current.substr(static_cast<std::size_t>(split.name.data() - current.data()));
    const auto dir = open_at_any_length(AT_FDCWD, split.parent.empty() ? "." : split.parent, kDirectoryHandle);
    if (!dir) {
      return std::unexpected(dir.error());
    }
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return last_error();
    }
    if (S_ISLNK(st.st_mode)) {
      if (!links.spend()) {
        return std::unexpected(ELOOP);
      }
      auto text = read_link(dir->get(), name.c_str());
      if (!text) {
        return std::unexpected(text.error());
      }
      // A relative link is read from the directory that holds it.
      current = text->starts_with('/') ? std::move(*text) : join_path(split.parent, *text);
      continue;
    }
    if (auto taken = usable(st, cap); !taken) {
      return std::unexpected(taken.error());
    }
    const auto file = open_no_follow(dir->get(), name.c_str(), O_RDONLY, st);
    if (!file) {
      return std::unexpected(file.error());
    }
    if (auto taken = usable(st, cap); !taken) {
      return std::unexpected(taken.error());
    }
    return read_open_file(*file, st, cap);
  }
}

}  // namespace kestrin::sys
