#include "copy/copy.hpp"

#include "copy/directories.hpp"
#include "copy/file_io.hpp"
#include "copy/temp_file.hpp"
#include "sys/error_text.hpp"
#include "sys/long_path.hpp"
#include "sys/output.hpp"
#include "sys/utf8.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrin {

namespace {

constexpr std::string_view kNotRegularFile =
    "the source path is neither a regular file nor a symlink to a regular file";

// A symbolic link in the target (which arrives with a checked-out branch) must not make the copy
// write anywhere outside the target worktree.
constexpr int kLeavesTarget = EXDEV;
constexpr std::string_view kLeavesTargetText = "a symbolic link leads outside the target";

std::string error_text(int err) {
  return err == kLeavesTarget ? std::string(kLeavesTargetText) : sys::system_error_text(err);
}

// As many symbolic links as the kernel follows in one lookup before it reports ELOOP.
constexpr int kMaxLinkHops = 40;

// A failed copy's error text, shown after "Failed to copy {} to {}: ".
using Outcome = std::expected<void, std::string>;

std::unexpected<std::string> os_error(int err) { return std::unexpected(error_text(err)); }

struct PathSplit {
  std::string_view parent;  // "" when the path is one name
  std::string_view name;
};

// The last name of `path` and what comes before it, trailing separators ignored. A path of
// separators only is the root itself, named "." in "/".
PathSplit split_last(std::string_view path) {
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) {
    return {path.empty() ? "" : "/", "."};
  }
  const std::size_t slash = path.rfind('/', end);
  if (slash == std::string_view::npos) {
    return {"", path.substr(0, end + 1)};
  }
  const std::size_t parent_end = path.find_last_not_of('/', slash);
  return {parent_end == std::string_view::npos ? "/" : path.substr(0, parent_end + 1),
          path.substr(slash + 1, end - slash)};
}

struct Source {
  sys::Fd fd;
  struct stat st {};
};

// Opens the source for reading, links followed, and makes sure it is a regular file.
std::expected<Source, std::string> open_source(std::string_view path) {
  // O_NONBLOCK so that a FIFO (refused below) cannot hold the run waiting for a writer; O_NOCTTY so
  // that a terminal never becomes the process's controlling terminal.
  const int fd = sys::open_at_any_length(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return os_error(-fd);
  }
  Source source{sys::Fd(fd)};
  if (::fstat(fd, &source.st) != 0) {
    return os_error(errno);
  }
  if (!S_ISREG(source.st.st_mode)) {
    return std::unexpected(std::string(kNotRegularFile));
  }
  // Plain blocking reads from here on, which is what network and FUSE file systems expect.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    return os_error(errno);
  }
  return source;
}

// Where the destination's data goes: a name in a directory, with no symbolic link left at it.
struct Place {
  sys::Fd dir;
  std::string name;
  std::optional<struct stat> existing;  // what stands at the name; nothing when the name is free
  bool through_link = false;            // a symbolic link led here
};

std::expected<std::string, int> read_link(int dir, const std::string& name) {
  std::string target(PATH_MAX, '\0');  // Linux keeps link targets shorter than PATH_MAX
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0) {
    return std::unexpected(errno);
  }
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Follows the symbolic links at `name` in `dir` to the place they lead, the way an open() through
// them would, so that the file at the end is the one replaced and the links stay links. A relative
// target is looked up in its link's directory. The place of a dangling link is its missing target.
std::expected<Place, int> follow_links(sys::Fd dir, std::string name) {
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        return Place{std::move(dir), std::move(name), std::nullopt, hops > 0};
      }
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) {
      return Place{std::move(dir), std::move(name), st, hops > 0};
    }
    if (hops == kMaxLinkHops) {
      return std::unexpected(ELOOP);
    }
    const auto target = read_link(dir.get(), name);
    if (!target) {
      return std::unexpected(target.error());
    }
    const PathSplit split = split_last(*target);
    if (!split.parent.empty()) {
      const int fd = sys::open_at_any_length(dir.get(), split.parent, O_PATH | O_DIRECTORY);
      if (fd < 0) {
        return std::unexpected(-fd);
      }
      dir.reset(fd);
    }
    name = std::string(split.name);
  }
}

// Writes the source into the existing file at `place` itself: for FIFOs and devices, which cannot be
// replaced, and for a regular file that can be written but not replaced. A regular file is
// truncated and gets the source's bits before any byte; other files keep theirs. O_NONBLOCK makes a
// FIFO without a reader fail with ENXIO instead of blocking the run for good.
Outcome write_in_place(const Source& source, const Place& place) {
  const int fd = sys::open_at_any_length(place.dir.get(), place.name, O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return os_error(-fd);
  }
  const sys::Fd out(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return os_error(errno);
  }
  if (S_ISREG(st.st_mode)) {
    if (const int err = set_exact_mode(fd, source.st.st_mode); err != 0) {
      return os_error(err);
    }
  }
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    return os_error(errno);
  }
  // An abandoned replacement may have read part of the source already.
  if (::lseek(source.fd.get(), 0, SEEK_SET) < 0) {
    return os_error(errno);
  }
  if (const int err = copy_bytes(source.fd.get(), fd, source.st.st_size); err != 0) {
    return os_error(err);
  }
  return {};
}

// A directory that takes no new file (EACCES, EPERM, EROFS) may still hold a writable destination.
bool directory_refuses_new_files(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Writes a complete copy beside the destination and renames it over the destination, so that the
// destination is at every moment either its old self or the whole copy. Where that cannot be done
// but writing the existing file can (a directory that takes no new file, a file mounted over the
// destination so that rename says EBUSY), the existing file is written in place.
Outcome replace_with_copy(const Source& source, const Place& place) {
  {
    auto temp = TempFile::create(place.dir.get(), source.st.st_mode);
    if (!temp) {
      if (place.existing && directory_refuses_new_files(temp.error())) {
        return write_in_place(source, place);
      }
      return os_error(temp.error());
    }
    if (const int err = copy_bytes(source.fd.get(), temp->fd(), source.st.st_size); err != 0) {
      return os_error(err);
    }
    const int err = temp->replace(place.name);
    if (err == 0) {
      return {};
    }
    if (err != EBUSY) {
      return os_error(err);
    }
  }  // the temporary file is gone before the destination is written in place
  return write_in_place(source, place);
}

// True when `dir` is the directory `root` describes or lies below it, found by climbing "..".
bool is_beneath(int dir, const struct stat& root) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) {
    return false;
  }
  sys::Fd up;
  for (;;) {
    if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) {
      return true;
    }
    const int parent = ::openat(up.valid() ? up.get() : dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat parent_st {};
    if (parent < 0 || ::fstat(parent, &parent_st) != 0 ||
        (parent_st.st_dev == st.st_dev && parent_st.st_ino == st.st_ino)) {
      if (parent >= 0) {
        ::close(parent);
      }
      return false;  // "/" reached without meeting the root
    }
    up.reset(parent);
    st = parent_st;
  }
}

Outcome copy_file(std::string_view source_path, sys::Fd dir, std::string_view name, const struct stat& target_root) {
  // The destination is settled before the source is opened, which keeps this copy within three
  // descriptors (the walk holds most of the rest).
  const auto place = follow_links(std::move(dir), std::string(name));
  if (!place) {
    return os_error(place.error());
  }
  const bool outside = place->through_link && !is_beneath(place->dir.get(), target_root);
  const auto source = open_source(source_path);
  if (!source) {
    return std::unexpected(source.error());
  }
  if (place->existing) {
    const struct stat& st = *place->existing;
    if (st.st_dev == source->st.st_dev && st.st_ino == source->st.st_ino) {
      return {};  // the source itself, as when source and target are one tree: it holds the contents already
    }
  }
  if (outside) {
    return os_error(kLeavesTarget);
  }
  if (place->existing) {
    const struct stat& st = *place->existing;
    if (S_ISDIR(st.st_mode)) {
      return os_error(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
      return write_in_place(*source, *place);
    }
  }
  return replace_with_copy(*source, *place);
}

// The destination's directory as the target root and the part of `relative` below it: the
// destination is the target root joined with `relative`. A destination that does not end with
// `relative` counts its own directory as the root.
struct TargetPlace {
  std::string_view root;
  std::string_view below;
};

TargetPlace split_target(std::string_view destination, std::string_view relative) {
  if (relative.empty() || !destination.ends_with(relative)) {
    return {split_last(destination).parent, ""};
  }
  std::string_view root = destination.substr(0, destination.size() - relative.size());
  while (root.size() > 1 && root.ends_with('/')) {
    root.remove_suffix(1);
  }
  const std::string_view below = split_last(relative).parent;
  return {root, below == "/" ? "" : below};
}

}  // namespace

void copy_env_file(std::string_view source, std::string_view destination, std::string_view relative,
                   CopySummary& summary, bool quiet) {
  const PathSplit split = split_last(destination);
  // The target root (and its missing ancestors) may be made wherever the user pointed; below it,
  // every directory is found or made without leaving it.
  const TargetPlace target = split_target(destination, relative);
  auto dir = open_creating_directories(target.root);
  struct stat root {};
  if (dir && ::fstat(dir->get(), &root) != 0) {
    dir = std::unexpected(errno);
  }
  if (dir) {
    dir = open_creating_beneath(dir->get(), target.below);
  }
  if (!dir) {
    summary.failed += 1;
    if (!quiet) {
      sys::print_stdout(fmt::format("Failed to create directory {}: {}\n", sys::to_text(split.parent),
                                    error_text(dir.error())));
    }
    return;
  }
  const Outcome outcome = copy_file(source, std::move(*dir), split.name, root);
  if (!outcome) {
    summary.failed += 1;
    if (!quiet) {
      sys::print_stdout(fmt::format("Failed to copy {} to {}: {}\n", sys::to_text(source), sys::to_text(destination),
                                    outcome.error()));
    }
    return;
  }
  summary.copied += 1;
  summary.files.push_back(sys::to_text(relative));
  if (!quiet) {
    sys::print_stdout(fmt::format("Copied {}\n", summary.files.back()));
  }
}

}  // namespace kestrin
