#include "copy/file_io.hpp"

#include "sys/signals.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrin {

namespace {

// How much one copy_file_range call is asked for; the kernel copies less when it likes.
constexpr std::size_t kKernelChunk = std::size_t{1} << 30;

// Writes all of `data` to `out`. An output opened non-blocking (a FIFO, a device) that takes nothing
// is waited for while `idle` lasts, then fails with EAGAIN: a reader that never reads, or reads a
// little now and then, must not hold the run for good. The kernel's ppoll takes the time it waited
// from `idle` (the C library's hides that), so one budget serves a whole copy.
sys::Expected<void> write_all(int out, std::string_view data, timespec& idle) {
  while (!data.empty()) {
    const ssize_t n = sys::retried([&] { return ::write(out, data.data(), data.size()); });
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    pollfd ready{out, POLLOUT, 0};
    const long polled = errno == EAGAIN ? ::syscall(SYS_ppoll, &ready, 1, &idle, nullptr, 0) : -1;
    if (polled == 0) {
      return std::unexpected(EAGAIN);
    }
    if (polled < 0 && errno != EINTR) {
      return sys::last_error();
    }
  }
  return {};
}

// Whether rewriting a file's blocks in place may need new ones although fallocate reserved them:
// file systems that write elsewhere and then point the file there (copy-on-write, log-structured,
// XFS's extents shared by reflink copies, an overlay's upper layer holding a clone of the lower
// file), and those whose storage this host cannot see (remote and FUSE ones, which may sit on such a
// file system): btrfs, XFS, overlayfs, F2FS, NILFS, NFS, SMB, ZFS, bcachefs, FUSE, CIFS and SMB2.
bool rewrite_needs_room(const struct statfs& fs) {
  constexpr std::array<std::uint64_t, 12> kWritingElsewhere = {
      BTRFS_SUPER_MAGIC, XFS_SUPER_MAGIC,   OVERLAYFS_SUPER_MAGIC,
      F2FS_SUPER_MAGIC,  NILFS_SUPER_MAGIC, NFS_SUPER_MAGIC,
      SMB_SUPER_MAGIC,   0x2fc12fc1,        0xca451a4e,
      0x65735546,        0xff534d42,        0xfe534d42};
  return std::ranges::find(kWritingElsewhere, static_cast<std::uint64_t>(fs.f_type)) != kWritingElsewhere.end();
}

// Makes room in the regular file `out` for `size` bytes from its start before any of its bytes
// changes; see overwrite(). The room beyond its end is taken without changing its size (so that a
// failure has nothing to undo, and another writer's appended bytes stay), which also leaves the
// file-size limit unchecked: that is done here.
sys::Expected<void> reserve(int out, off_t size) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(size) > limit.rlim_cur) {
    return std::unexpected(EFBIG);
  }
  struct statfs fs {};
  // A file system that tells no free space (ramfs: no blocks at all) has none to refuse on.
  const bool told = ::fstatfs(out, &fs) == 0 && fs.f_blocks != 0;
  bool whole_size_free = told && rewrite_needs_room(fs);
  // Over the whole range, old blocks and holes alike: a hole needs a new block as much as growth.
  if (size > 0 && ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
      return sys::last_error();
    }
    whole_size_free = told;  // nothing was reserved
  }
  if (whole_size_free && fs.f_bavail * static_cast<std::uint64_t>(fs.f_bsize) < static_cast<std::uint64_t>(size)) {
    return std::unexpected(ENOSPC);
  }
  return {};
}

}  // namespace

sys::Expected<void> copy_bytes(int in, int out, off_t size) {
  for (off_t copied = 0;;) {
    // A regular file is copied up to the size it had when opened, which spares the two calls that
    // would only find its end, and is never asked for more.
    if (size > 0 && copied >= size) {
      return {};
    }
    const std::size_t want = size > 0 ? std::min(kKernelChunk, static_cast<std::size_t>(size - copied)) : kKernelChunk;
    const ssize_t n = sys::retried([&] { return ::copy_file_range(in, nullptr, out, nullptr, want, 0); });
    if (n > 0) {
      copied += n;
      continue;
    }
    // Declined (other file systems, pipes, devices; kernels or file systems without it), or 0 at the
    // end or for a pseudo file whose size reads as 0 although it has contents: reading on from the
    // same offsets finishes each case, at a real end with one read.
    if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return sys::last_error();
    }
    timespec idle{5, 0};  // how long a FIFO or device destination may take nothing, in all
    std::array<char, std::size_t{64} * 1024> buffer;
    for (;;) {
      const ssize_t got = sys::retried([&] { return ::read(in, buffer.data(), buffer.size()); });
      if (got <= 0) {
        return got == 0 ? sys::Expected<void>() : sys::last_error();
      }
      if (auto written = write_all(out, {buffer.data(), static_cast<std::size_t>(got)}, idle); !written) {
        return written;
      }
    }
  }
}

sys::Expected<void> set_exact_mode(int fd, mode_t mode) {
  return sys::retried([&] { return ::fchmod(fd, mode & 07777); }) == 0 ? sys::Expected<void>() : sys::last_error();
}

sys::Expected<std::string> read_whole(int in, off_t size, std::size_t most) {
  // One byte more than the size, so that the first read finds the end when the size holds.
  std::string data(std::min(static_cast<std::size_t>(std::max(size, off_t{0})), most) + 1, '\0');
  for (std::size_t have = 0;;) {
    if (have == data.size()) {
      data.resize(std::min(have * 2, most + 1));
    }
    const ssize_t n =
        have > most ? 0 : sys::retried([&] { return ::pread(in, &data[have], data.size() - have, have); });
    if (n <= 0) {
      data.resize(have);
      return n == 0 ? sys::Expected<std::string>(std::move(data)) : sys::last_error();
    }
    have += static_cast<std::size_t>(n);
  }
}

sys::Expected<void> overwrite(std::string_view data, mode_t mode, int out, const struct stat& old) {
  const off_t size = static_cast<off_t>(data.size());
  if (auto room = reserve(out, size); !room) {
    return room;
  }
  const sys::EndingSignalsHeld held;
  const mode_t narrow = old.st_mode & mode & 07777;
  // Narrowed first, also where that changes nothing but the bits change later: a file whose bits
  // cannot be set (another user's) keeps its contents. The setuid and setgid bits are set again
  // last, since a write by an unprivileged process clears them.
  const bool bits_change = (mode & 07777) != (old.st_mode & 07777) || (mode & (S_ISUID | S_ISGID)) != 0;
  if (auto set = bits_change ? set_exact_mode(out, narrow) : sys::Expected<void>(); !set) {
    return set;
  }
  timespec idle{5, 0};  // a regular file never makes a write wait
  if (auto written = write_all(out, data, idle); !written) {
    return written;
  }
  if (sys::retried([&] { return ::ftruncate(out, size); }) != 0) {
    return sys::last_error();
  }
  return (mode & 07777) != narrow || (mode & (S_ISUID | S_ISGID)) != 0 ? set_exact_mode(out, mode)
                                                                       : sys::Expected<void>();
}

}  // namespace kestrin
