#include "copy/file_io.hpp"

#include "sys/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace kestrin {

namespace {

// How much one copy_file_range call is asked for; the kernel copies less when it likes.
constexpr std::size_t kKernelChunk = std::size_t{1} << 30;

// The errors with which copy_file_range declines a pair of files that a plain read and write can
// still handle: different file systems, pipes and devices, kernels or file systems without it.
bool kernel_copy_declined(int err) { return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

int copy_through_buffer(int in, int out) {
  std::array<char, std::size_t{64} * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) {
      return 0;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    if (const int err = sys::write_all(out, {buffer.data(), static_cast<std::size_t>(n)}); err != 0) {
      return err;
    }
  }
}

}  // namespace

int copy_bytes(int in, int out, off_t size) {
  off_t copied = 0;
  for (;;) {
    // A regular file is copied up to the size it had when opened, which spares the two calls that
    // would only find its end; a file that grows meanwhile is copied as it was when opened.
    if (size > 0 && copied >= size) {
      return 0;
    }
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelChunk, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && !kernel_copy_declined(errno)) {
      return errno;
    }
    // Declined, or 0 bytes: the end of the file, or a pseudo file whose size reads as 0 although it
    // has contents, which copy_file_range then never copies. Reading on from the same offsets
    // finishes either case; at a real end it costs one read.
    return copy_through_buffer(in, out);
  }
}

int set_exact_mode(int fd, mode_t mode) {
  while (::fchmod(fd, mode & 07777) != 0) {
    if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace kestrin
