/*
 * Sorts st_mode values into entry types and refills the caller's buffer with getdents64, setting
 * the bounds between which the inline next() steps from record to record.
 */
#include "discovery/directory_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kestrin {

EntryType entry_type_from_mode(unsigned mode) {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

sys::Expected<bool> DirectoryReader::refill() {
  if (eof_) {
    return false;
  }
  for (;;) {
    const ssize_t n = sys::retried([&] { return ::getdents64(fd_.get(), buffer_, size_); });
    if (n < 0) {
      return sys::last_error();
    }
    if (n == 0) {
      // Remembered, so that a later call answers false without asking the kernel again.
      eof_ = true;
      return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

}  // namespace kestrin
