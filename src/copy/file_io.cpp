#include "copy/file_io.hpp"

#include "sys/signals.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrin {

namespace {

// How long a FIFO or device destination may take nothing before its copy is given up.
constexpr int kIdleLimitMs = 5000;

// How much one copy_file_range call is asked for; the kernel copies less when it likes.
constexpr std::size_t kKernelChunk = std::size_t{1} << 30;

// The errors with which copy_file_range declines a pair of files that a plain read and write can
// still handle: different file systems, pipes and devices, kernels or file systems without it.
bool kernel_copy_declined(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Writes all of `data` to `out`. An output opened non-blocking (a FIFO, a device) that takes nothing
// for kIdleLimitMs fails with EAGAIN: a reader that never reads must not hold the run for good.
sys::Expected<void> write_waiting(int out, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(out, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      return sys::last_error();
    }
    pollfd ready{out, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, kIdleLimitMs);
    if (polled == 0) {
      return std::unexpected(EAGAIN);
    }
    if (polled < 0 && errno != EINTR) {
      return sys::last_error();
    }
  }
  return {};
}

sys::Expected<void> copy_through_buffer(int in, int out) {
  std::array<char, std::size_t{64} * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) {
      return {};
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sys::last_error();
    }
    if (auto written = write_waiting(out, {buffer.data(), static_cast<std::size_t>(n)}); !written) {
      return written;
    }
  }
}

// Whether rewriting a file's blocks in place may need new ones: file systems that write elsewhere
// and then point the file there (copy-on-write, or log-structured), and those whose storage this
// host cannot see (remote and FUSE ones, which may sit on such a file system).
bool rewrite_needs_room(const struct statfs& fs) {
  constexpr std::uint64_t kZfs = 0x2fc12fc1;
  constexpr std::uint64_t kBcachefs = 0xca451a4e;
  constexpr std::uint64_t kFuse = 0x65735546;
  constexpr std::uint64_t kCifs = 0xff534d42;
  constexpr std::uint64_t kSmb2 = 0xfe534d42;
  switch (static_cast<std::uint64_t>(fs.f_type)) {
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:  // shared extents (reflink copies) are copied on write
    case OVERLAYFS_SUPER_MAGIC:  // its upper layer may hold the file as a clone of the lower one
    case F2FS_SUPER_MAGIC:
    case NILFS_SUPER_MAGIC:
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case kZfs:
    case kBcachefs:
    case kFuse:
    case kCifs:
    case kSmb2: return true;
    default: return false;
  }
}

// Makes room in the regular file `out` (as `old` describes it) for `size` bytes before any of its
// bytes is changed; see overwrite().
sys::Expected<void> reserve(int out, const struct stat& old, off_t size) {
  struct statfs fs {};
  const bool known = ::fstatfs(out, &fs) == 0;
  bool whole_size_free = known && rewrite_needs_room(fs);
  if (size > old.st_size) {
    if (::fallocate(out, 0, 0, size) != 0) {
      if (errno != EOPNOTSUPP && errno != ENOSYS) {
        return sys::last_error();
      }
      rlimit limit{};
      if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
          static_cast<rlim_t>(size) > limit.rlim_cur) {
        return std::unexpected(EFBIG);
      }
      whole_size_free = known;  // nothing was reserved
    }
  }
  if (whole_size_free && fs.f_bavail * static_cast<std::uint64_t>(fs.f_bsize) < static_cast<std::uint64_t>(size)) {
    return std::unexpected(ENOSPC);
  }
  return {};
}

}  // namespace

sys::Expected<void> copy_bytes(int in, int out, off_t size) {
  off_t copied = 0;
  for (;;) {
    // A regular file is copied up to the size it had when opened, which spares the two calls that
    // would only find its end, and is never asked for more.
    if (size > 0 && copied >= size) {
      return {};
    }
    const std::size_t want = size > 0 ? std::min(kKernelChunk, static_cast<std::size_t>(size - copied)) : kKernelChunk;
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && !kernel_copy_declined(errno)) {
      return sys::last_error();
    }
    // Declined, or 0 bytes: the end of the file, or a pseudo file whose size reads as 0 although it
    // has contents, which copy_file_range then never copies. Reading on from the same offsets
    // finishes either case; at a real end it costs one read.
    return copy_through_buffer(in, out);
  }
}

sys::Expected<void> set_exact_mode(int fd, mode_t mode) {
  while (::fchmod(fd, mode & 07777) != 0) {
    if (errno != EINTR) {
      return sys::last_error();
    }
  }
  return {};
}

sys::Expected<void> overwrite(int in, const struct stat& from, int out, const struct stat& old) {
  const sys::EndingSignalsHeld held;
  const mode_t old_bits = old.st_mode & 07777;
  const mode_t narrow = old_bits & from.st_mode & 07777;
  // Narrowed first, also where that changes nothing but the bits change later: a file whose bits
  // cannot be set (another user's) keeps its contents.
  const bool bits_change = (from.st_mode & 07777) != old_bits || (from.st_mode & (S_ISUID | S_ISGID)) != 0;
  if (bits_change) {
    if (auto set = set_exact_mode(out, narrow); !set) {
      return set;
    }
  }
  // Back to what it was while no byte has been written: its size, and its own bits, since the
  // narrowed ones may keep out someone the old contents were meant for.
  const auto as_it_was = [&](int err) -> sys::Expected<void> {
    struct stat now {};
    if (::fstat(out, &now) == 0 && now.st_size != old.st_size) {
      [[maybe_unused]] const int cut = ::ftruncate(out, old.st_size);
    }
    if (narrow != old_bits) {
      [[maybe_unused]] const auto bits = set_exact_mode(out, old_bits);
    }
    return std::unexpected(err);
  };
  if (auto room = reserve(out, old, from.st_size); !room) {
    return as_it_was(room.error());
  }
  if (::lseek(in, 0, SEEK_SET) < 0) {
    return as_it_was(errno);
  }
  if (auto copied = copy_bytes(in, out, from.st_size); !copied) {
    // The output's offset tells whether any byte went in.
    return ::lseek(out, 0, SEEK_CUR) == 0 ? as_it_was(copied.error()) : copied;
  }
  if (::ftruncate(out, from.st_size) != 0) {
    return sys::last_error();
  }
  // Last, the new bits: also the setuid and setgid bits, which a write by an unprivileged process
  // clears.
  return (from.st_mode & 07777) != narrow || (from.st_mode & (S_ISUID | S_ISGID)) != 0
             ? set_exact_mode(out, from.st_mode)
             : sys::Expected<void>();
}

}  // namespace kestrin
