#include "copy/copy.hpp"

#include "copy/file_io.hpp"
#include "copy/temp_file.hpp"
#include "sys/open.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace kestrin {

namespace {

// As many symbolic links as the kernel follows in one lookup before it reports ELOOP.
constexpr int kMaxLinkHops = 40;

std::unexpected<CopyFailure> copy_failed(CopyError error) {
  return std::unexpected(CopyFailure{CopyFailure::Step::copy, error});
}

std::unexpected<CopyFailure> copy_failed(int err) { return copy_failed(CopyError::system(err)); }

struct Source {
  sys::Fd fd;
  struct stat st {};
};

// Opens the source for reading, links followed, and makes sure it is a regular file. O_NONBLOCK so
// that a FIFO (refused below) cannot hold the run waiting for a writer; it changes nothing for a
// regular file. O_NOCTTY so that a terminal never becomes the controlling terminal.
std::expected<Source, CopyFailure> open_source(const SourceFile& file) {
  if (file.dir < 0 && file.dir != AT_FDCWD) {
    return copy_failed(-file.dir);  // its directory could not be reopened
  }
  const int fd = ::openat(file.dir, file.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return copy_failed(errno);
  }
  Source source{sys::Fd(fd)};
  if (::fstat(fd, &source.st) != 0) {
    return copy_failed(errno);
  }
  if (!S_ISREG(source.st.st_mode)) {
    return copy_failed(CopyError{CopyError::Kind::not_regular_file});
  }
  return source;
}

// Where the destination's data goes: a name in a directory, with no symbolic link left at it.
struct Place {
  sys::Fd holder;  // owns `dir` when a link led away from the Target's directory
  int dir;
  std::string name;
  std::optional<struct stat> existing;  // what stands at the name; nothing when the name is free
  bool through_link = false;            // a symbolic link led here
};

sys::Expected<std::string> read_link(int dir, const std::string& name) {
  std::string target(PATH_MAX, '\0');  // Linux keeps link targets shorter than PATH_MAX
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0) {
    return sys::last_error();
  }
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// Follows the symbolic links at `name` in `dir` to the place they lead, the way an open() through
// them would, so that the file at the end is the one replaced and the links stay links. A relative
// target is looked up in its link's directory. The place of a dangling link is its missing target.
sys::Expected<Place> follow_links(int dir, std::string_view name) {
  Place place{sys::Fd(), dir, std::string(name), std::nullopt, false};
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        return place;
      }
      return sys::last_error();
    }
    if (!S_ISLNK(st.st_mode)) {
      place.existing = st;
      return place;
    }
    if (hops == kMaxLinkHops) {
      return std::unexpected(ELOOP);
    }
    auto target = read_link(place.dir, place.name);
    if (!target) {
      return std::unexpected(target.error());
    }
    const sys::PathSplit split = sys::split_last(*target);
    if (!split.parent.empty()) {
      auto parent = sys::open_at_any_length(place.dir, split.parent, O_PATH | O_DIRECTORY);
      if (!parent) {
        return std::unexpected(parent.error());
      }
      place.holder = std::move(*parent);
      place.dir = place.holder.get();
    }
    place.name = std::string(split.name);
    place.through_link = true;
  }
}

// Sets the source's exact bits on `fd` once more after the data: an unprivileged writer's data
// clears the setuid and setgid bits, which the copy promises to carry.
int restore_special_bits(int fd, mode_t mode) {
  return (mode & (S_ISUID | S_ISGID)) != 0 ? set_exact_mode(fd, mode) : 0;
}

// Writes the source into the existing file at `place` itself: for FIFOs and devices, which cannot be
// replaced, and for a regular file that can be written but not replaced. A regular file gets the
// source's bits first and is emptied only then, so that a file whose bits cannot be set keeps its
// contents; other files keep their bits. O_NONBLOCK makes a FIFO without a reader fail with ENXIO
// instead of blocking the run for good.
CopyOutcome write_in_place(const Source& source, const Place& place) {
  const int fd = ::openat(place.dir, place.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return copy_failed(errno);
  }
  const sys::Fd out(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return copy_failed(errno);
  }
  if (S_ISREG(st.st_mode)) {
    if (const int err = set_exact_mode(fd, source.st.st_mode); err != 0) {
      return copy_failed(err);
    }
    if (::ftruncate(fd, 0) != 0) {
      return copy_failed(errno);
    }
  }
  if (::fcntl(fd, F_SETFL, 0) != 0) {  // blocking writes from here on
    return copy_failed(errno);
  }
  // An abandoned replacement may have read part of the source already.
  if (::lseek(source.fd.get(), 0, SEEK_SET) < 0) {
    return copy_failed(errno);
  }
  if (const int err = copy_bytes(source.fd.get(), fd, source.st.st_size); err != 0) {
    return copy_failed(err);
  }
  if (S_ISREG(st.st_mode)) {
    if (const int err = restore_special_bits(fd, source.st.st_mode); err != 0) {
      return copy_failed(err);
    }
  }
  return {};
}

// A directory that takes no new file (EACCES, EPERM, EROFS) may still hold a writable destination.
bool directory_refuses_new_files(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Writes a complete copy beside the destination and gives it the destination's name, so that the
// destination is at every moment either its old self or the whole copy. A file that replaces an
// existing one reaches the disk first, so that a power cut cannot leave the name on a file whose
// data was never written; a new name has nothing to lose and is not waited for. Where replacing
// cannot be done but writing the existing file can (a directory that takes no new file, a file
// mounted over the destination so that rename says EBUSY), the existing file is written in place.
CopyOutcome replace_with_copy(const Source& source, const Place& place, mode_t umask) {
  {
    auto temp = TempFile::create(place.dir, source.st.st_mode, umask);
    if (!temp) {
      if (place.existing && directory_refuses_new_files(temp.error())) {
        return write_in_place(source, place);
      }
      return copy_failed(temp.error());
    }
    if (const int err = copy_bytes(source.fd.get(), temp->fd(), source.st.st_size); err != 0) {
      return copy_failed(err);
    }
    if (const int err = restore_special_bits(temp->fd(), source.st.st_mode); err != 0) {
      return copy_failed(err);
    }
    if (place.existing && ::fsync(temp->fd()) != 0) {
      return copy_failed(errno);
    }
    const int err = temp->replace(place.name, place.existing.has_value());
    if (err == 0) {
      return {};
    }
    if (err != EBUSY) {
      return copy_failed(err);
    }
  }  // the temporary file is gone before the destination is written in place
  return write_in_place(source, place);
}

// True when the regular file `existing` at `place` already holds exactly the source's bits and
// bytes, so that replacing it would change nothing but its inode and times. Compared with pread, so
// that neither file's offset moves; a destination that cannot be read is simply replaced.
bool holds_the_source(const Source& source, const Place& place, const struct stat& existing) {
  if (!S_ISREG(existing.st_mode) || existing.st_size != source.st.st_size ||
      (existing.st_mode & 07777) != (source.st.st_mode & 07777)) {
    return false;
  }
  const int fd = ::openat(place.dir, place.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const sys::Fd held(fd);
  std::array<char, std::size_t{32} * 1024> ours;
  std::array<char, std::size_t{32} * 1024> theirs;
  for (off_t offset = 0; offset < source.st.st_size;) {
    const ssize_t n = ::pread(source.fd.get(), ours.data(), ours.size(), offset);
    if (n <= 0) {
      return false;
    }
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(n)) {
      const ssize_t m =
          ::pread(fd, theirs.data() + have, static_cast<std::size_t>(n) - have, offset + static_cast<off_t>(have));
      if (m <= 0) {
        return false;
      }
      have += static_cast<std::size_t>(m);
    }
    if (std::memcmp(ours.data(), theirs.data(), have) != 0) {
      return false;
    }
    offset += n;
  }
  return true;
}

}  // namespace

CopyOutcome copy_env_file(const SourceFile& source, const Destination& destination, Target& target) {
  if (destination.name.empty()) {
    return copy_failed(EISDIR);
  }
  const auto dir = target.directory(destination.below);
  if (!dir) {
    // EXDEV is how the Target says a link on the way leads outside it; making directories has no
    // other cause for it.
    const CopyError error =
        dir.error() == EXDEV ? CopyError{CopyError::Kind::leaves_target} : CopyError::system(dir.error());
    return std::unexpected(CopyFailure{CopyFailure::Step::directory, error});
  }
  // The destination is settled before the source is opened, which keeps this copy within three
  // descriptors (the walk holds most of the rest).
  auto followed = follow_links(*dir, destination.name);
  if (!followed) {
    return copy_failed(followed.error());
  }
  const Place& place = *followed;
  const bool outside = place.through_link && !target.contains(place.dir);
  if (place.holder.valid()) {
    target.forget();
  }
  const auto opened = open_source(source);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  const Source& from = *opened;
  if (place.existing) {
    const struct stat& st = *place.existing;
    if (st.st_dev == from.st.st_dev && st.st_ino == from.st.st_ino) {
      return {};  // the source itself, as when source and target are one tree: it holds the contents already
    }
  }
  if (outside) {
    return copy_failed(CopyError{CopyError::Kind::leaves_target});
  }
  if (place.existing) {
    const struct stat& st = *place.existing;
    if (S_ISDIR(st.st_mode)) {
      return copy_failed(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
      return write_in_place(from, place);
    }
    if (holds_the_source(from, place, st)) {
      return {};
    }
  }
  return replace_with_copy(from, place, target.umask());
}

}  // namespace kestrin
