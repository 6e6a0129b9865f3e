#include "copy/file_io.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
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

}  // namespace kestrin
