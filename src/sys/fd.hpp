// Fd, FileId and Expected: owned descriptors, file identities and the errno convention of the OS layer.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <utility>

namespace kestrin::sys {

// What an operating-system step gives back: the value, or the errno (positive) of the call that failed.
template <typename T>
using Expected = std::expected<T, int>;

// The value `errno` holds now, as a failed Expected.
inline std::unexpected<int> last_error() { return std::unexpected(errno); }

// `call()`, a system call that fails with a negative result, made again while interrupted (EINTR).
template <typename Call>
auto retried(Call call) {
  auto result = call();
  while (result < 0 && errno == EINTR) {
    result = call();
  }
  return result;
}

// Which file a path or descriptor names: equal identities are one file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;

  static FileId of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  bool operator==(const FileId&) const = default;
};

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  // Safe on itself: release() empties the Fd before reset() would close anything.
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

  // Closes the current descriptor, if any, and takes ownership of `fd`. close() is not retried on
  // EINTR: on Linux the descriptor is gone either way and a retry could close someone else's.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

}  // namespace kestrin::sys
