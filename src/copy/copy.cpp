#include "copy/copy.hpp"

#include "copy/file_io.hpp"
#include "copy/temp_file.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace kestrin {

namespace {

// A step of the copy: its value, or why the copy fails.
template <typename T>
using Step = std::expected<T, CopyError>;

std::unexpected<CopyError> failed(int err) { return std::unexpected(CopyError::system(err)); }
std::unexpected<CopyError> refused(CopyError::Kind kind) { return std::unexpected(CopyError{kind}); }

struct Source {
  sys::Fd fd;
  struct stat st {};
};

// Opens the source for reading, links followed, and makes sure it is a regular file. O_NONBLOCK so
// that a FIFO (refused below) cannot hold the run waiting for a writer; it changes nothing for a
// regular file. O_NOCTTY so that a terminal never becomes the controlling terminal.
Step<Source> open_source(const SourceFile& file) {
  if (!file.dir) {
    return failed(file.dir.error());  // its directory could not be reopened
  }
  const int fd = ::openat(*file.dir, file.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return failed(errno);
  }
  Source source{sys::Fd(fd)};
  if (::fstat(fd, &source.st) != 0) {
    return failed(errno);
  }
  if (!S_ISREG(source.st.st_mode)) {
    return refused(CopyError::Kind::not_regular_file);
  }
  return source;
}

using sys::Place;

// How the copy words what stopped the Target's walk.
CopyError copy_error(const sys::Verdict& verdict) {
  using Kind = sys::Verdict::Kind;
  return verdict.kind == Kind::leaves_root ? CopyError{CopyError::Kind::leaves_target}
         : verdict.kind == Kind::changed   ? CopyError{CopyError::Kind::destination_changed}
                                           : CopyError::system(verdict.error);
}

// Opens the file at `place` for `flags`, only when it is still the file `expected` that the look
// found there: another one swapped in since, or a link (which it was not), is a changed
// destination. `now` gets its fstat. Opening a file of an overlay's lower layer for writing copies
// it up into a new file of the upper layer, with the same inode number, type, bits, size and
// modification time but a change time of its own: that is no swap.
Step<sys::Fd> open_checked(const Place& place, int flags, const struct stat& expected, struct stat& now) {
  auto fd = sys::open_no_follow(place.dir.fd, place.name.c_str(), flags, now);
  if (!fd) {
    return fd.error() == ELOOP ? refused(CopyError::Kind::destination_changed) : failed(fd.error());
  }
  struct statfs fs {};
  if (!sys::same_file(now, expected) &&
      (sys::FileId::of(now) != sys::FileId::of(expected) || now.st_mode != expected.st_mode ||
       now.st_size != expected.st_size || now.st_mtim.tv_sec != expected.st_mtim.tv_sec ||
       now.st_mtim.tv_nsec != expected.st_mtim.tv_nsec || ::fstatfs(fd->get(), &fs) != 0 ||
       fs.f_type != OVERLAYFS_SUPER_MAGIC)) {
    return refused(CopyError::Kind::destination_changed);
  }
  return std::move(*fd);
}

// Step<void> from the OS layer's outcome.
Step<void> step(const sys::Expected<void>& done) { return done ? Step<void>() : failed(done.error()); }

// Sets the source's exact bits on `fd` once more after the data: an unprivileged writer's data
// clears the setuid and setgid bits, which the copy promises to carry.
Step<void> restore_special_bits(int fd, mode_t mode) {
  return (mode & (S_ISUID | S_ISGID)) != 0 ? step(set_exact_mode(fd, mode)) : Step<void>();
}

// The source's bytes, read whole for a write in place (see overwrite()), with no signal held: a
// source that never answers can still be interrupted.
Step<std::string> read_for_in_place(const Source& source) {
  if (source.st.st_size <= static_cast<off_t>(kInPlaceMost)) {
    auto data = read_whole(source.fd.get(), source.st.st_size, kInPlaceMost);
    if (!data || data->size() <= kInPlaceMost) {
      return data ? Step<std::string>(std::move(*data)) : failed(data.error());
    }
  }
  return refused(CopyError::Kind::too_large_in_place);
}

// Writes the source into the existing file at `place` itself: for FIFOs and devices, which cannot be
// replaced, and for a regular file that can be written but not replaced (see overwrite()), whose
// new contents are the source as read whole before. The file opened must be the one the place was
// checked to hold (no link, nothing swapped in since). A regular file with other hard links is
// refused: one of them may lie outside the target. Other files keep their bits, and a reader that
// stops taking data fails the copy after a few seconds instead of blocking the run for good
// (O_NONBLOCK also makes a FIFO without a reader fail at once with ENXIO).
Step<void> write_in_place(const Source& source, const Place& place, const struct stat& expected) {
  const auto data = S_ISREG(expected.st_mode) ? read_for_in_place(source) : Step<std::string>();
  if (!data) {
    return std::unexpected(data.error());
  }
  struct stat st {};
  auto out = open_checked(place, O_WRONLY, expected, st);
  if (!out) {
    return std::unexpected(out.error());
  }
  if (S_ISREG(st.st_mode)) {
    if (st.st_nlink > 1) {
      return refused(CopyError::Kind::hard_linked);
    }
    return step(overwrite(*data, source.st.st_mode, out->get(), st));
  }
  // An abandoned replacement may have read part of the source already.
  if (::lseek(source.fd.get(), 0, SEEK_SET) < 0) {
    return failed(errno);
  }
  return step(copy_bytes(source.fd.get(), out->get(), source.st.st_size));
}

// Creates the new destination at `place` under its own name and writes it there: for a directory
// that keeps every name it is given (append-only) where no unnamed file can be had, so that no name
// of ours is left there for good. It is written as an existing file is written in place (see
// overwrite()), and a copy that fails leaves it empty. A name that another process took meanwhile
// is a changed destination.
Step<void> write_new(const Source& source, const Place& place) {
  auto data = read_for_in_place(source);
  if (!data) {
    return std::unexpected(data.error());
  }
  const int fd = ::openat(place.dir.fd, place.name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, source.st.st_mode & 0777);
  if (fd < 0) {
    return errno == EEXIST ? refused(CopyError::Kind::destination_changed) : failed(errno);
  }
  const sys::Fd out(fd);
  struct stat made {};
  if (::fstat(fd, &made) != 0) {
    return failed(errno);
  }
  if (auto written = overwrite(*data, source.st.st_mode, fd, made); !written) {
    [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    return failed(written.error());
  }
  return {};
}

// Writes a complete copy beside the destination and gives it the destination's name, so that the
// destination is at every moment either its old self or the whole copy; the temporary file flushes
// itself to disk before it replaces an old one. Where replacing cannot be done but writing the
// existing file can (a directory that takes no new file, or keeps every name it has, append-only;
// a file mounted over the destination so that rename says EBUSY), the existing file is written in
// place. No name of ours is made in a directory that cannot take it back: whether it can is asked
// only where such a name would be needed, since the usual unnamed file needs none.
Step<void> replace_with_copy(const Source& source, const Place& place, Target& target) {
  if (place.existing && !target.takes_renames(place.dir)) {
    return write_in_place(source, place, *place.existing);
  }
  bool may_name = place.existing.has_value();  // asked above
  for (bool read_once = false;;) {
    auto temp = TempFile::create(place.dir.fd, source.st.st_mode, target.umask(), may_name);
    if (!temp && temp.error() == EOPNOTSUPP && !may_name) {
      if (!target.takes_renames(place.dir)) {
        return write_new(source, place);
      }
      may_name = true;
      continue;
    }
    if (!temp) {
      // A directory that takes no new file may still hold a writable destination.
      if (place.existing && (temp.error() == EACCES || temp.error() == EPERM || temp.error() == EROFS)) {
        return write_in_place(source, place, *place.existing);
      }
      return failed(temp.error());
    }
    if (read_once && ::lseek(source.fd.get(), 0, SEEK_SET) < 0) {
      return failed(errno);
    }
    read_once = true;
    if (auto copied = copy_bytes(source.fd.get(), temp->fd(), source.st.st_size); !copied) {
      return failed(copied.error());
    }
    if (auto bits = restore_special_bits(temp->fd(), source.st.st_mode); !bits) {
      return bits;
    }
    auto replaced = temp->replace(place.name, place.existing.has_value());
    if (!replaced && replaced.error() == EEXIST && !place.existing) {
      // The free name was taken meanwhile: replacing what is there now needs a name of ours.
      if (!target.takes_renames(place.dir)) {
        return refused(CopyError::Kind::destination_changed);
      }
      replaced = temp->replace(place.name, true);
    }
    if (replaced && *replaced == TempFile::Replaced::done) {
      return {};
    }
    if (replaced) {
      continue;  // written again into a named file, where the directory takes one
    }
    if (replaced.error() != EBUSY || !place.existing) {
      return failed(replaced.error());
    }
    // The temporary file is gone before the destination is written in place.
    return write_in_place(source, place, *place.existing);
  }
}

// True when the regular file `existing` at `place` already holds exactly the source's bits and
// bytes, so that replacing it would change nothing but its inode and times. Compared with pread, so
// that neither file's offset moves; a destination that cannot be read, or that is no longer the file
// looked at, is simply replaced.
bool holds_the_source(const Source& source, const Place& place, const struct stat& existing) {
  if (!S_ISREG(existing.st_mode) || existing.st_size != source.st.st_size ||
      (existing.st_mode & 07777) != (source.st.st_mode & 07777)) {
    return false;
  }
  struct stat now {};
  const auto held = open_checked(place, O_RDONLY, existing, now);
  if (!held) {
    return false;
  }
  const int fd = held->get();
  std::array<char, std::size_t{32} * 1024> ours;
  std::array<char, std::size_t{32} * 1024> theirs;
  for (off_t offset = 0; offset < source.st.st_size;) {
    const ssize_t n = sys::retried([&] { return ::pread(source.fd.get(), ours.data(), ours.size(), offset); });
    // A short read of the destination counts as a difference: the file is then replaced, which
    // changes nothing but its inode and times.
    if (n <= 0 || sys::retried([&] { return ::pread(fd, theirs.data(), static_cast<std::size_t>(n), offset); }) != n ||
        std::memcmp(ours.data(), theirs.data(), static_cast<std::size_t>(n)) != 0) {
      return false;
    }
    offset += n;
  }
  return true;
}

// Whether `path`, where a link in the target leads out of it, is the canonical path of the opened
// source file (as the kernel gives it for the descriptor), with the source's name still holding
// that file. Nothing is looked up on the link's way, so no automount there is set off and no remote
// path there is waited on.
bool names_the_source(const SourceFile& file, const Source& source, const std::string& path) {
  const auto itself = sys::read_link(AT_FDCWD, ("/proc/self/fd/" + std::to_string(source.fd.get())).c_str());
  struct stat st {};
  return !path.empty() && itself && path == *itself && file.dir &&
         ::fstatat(*file.dir, file.name, &st, AT_NO_AUTOMOUNT) == 0 &&
         sys::FileId::of(st) == sys::FileId::of(source.st);
}

// The copy once its directory is found: the destination settled, then the source opened (which
// keeps this copy within three descriptors: the walk holds most of the rest), then written.
Step<void> copy_into(const SourceFile& source, const sys::Dir& dir, std::string_view name, Target& target,
                     sys::LinkBudget& links) {
  auto placed = target.place(dir, name, links);
  if (!placed) {
    // A link that leads out to the source itself, as when a worktree links its dotenv files to the
    // main one's, is no write at all: that file holds the contents already.
    const auto opened = placed.error().kind == sys::Verdict::Kind::leaves_root
                            ? open_source(source)
                            : Step<Source>(refused(CopyError::Kind::leaves_target));
    if (opened && names_the_source(source, *opened, placed.error().outside)) {
      return {};
    }
    return std::unexpected(copy_error(placed.error()));
  }
  const Place& place = *placed;
  if (place.dir.holder.valid()) {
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
    if (S_ISDIR(st.st_mode)) {
      return failed(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
      return write_in_place(from, place, st);
    }
    if (holds_the_source(from, place, st)) {
      return {};
    }
  }
  return replace_with_copy(from, place, target);
}

}  // namespace

CopyOutcome copy_env_file(const SourceFile& source, const Destination& destination, Target& target) {
  if (destination.name.empty()) {
    return std::unexpected(CopyFailure{CopyFailure::Step::copy, CopyError::system(EISDIR)});
  }
  sys::LinkBudget links;  // one budget for the destination's whole way, as one open would have
  const auto dir = target.directory(destination.below, links);
  if (!dir) {
    return std::unexpected(CopyFailure{CopyFailure::Step::directory, copy_error(dir.error())});
  }
  if (auto copied = copy_into(source, **dir, destination.name, target, links); !copied) {
    return std::unexpected(CopyFailure{CopyFailure::Step::copy, copied.error()});
  }
  return {};
}

}  // namespace kestrin
