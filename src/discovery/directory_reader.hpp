// DirectoryReader: the entries of one open directory, read with getdents64 into a caller's buffer.
#pragma once

#include "sys/fd.hpp"

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace kestrin {

// An entry's type as the directory listing gives it, links not followed.
enum class EntryType : unsigned char { unknown, regular, directory, symlink, other };

// Maps a d_type value (DT_*) to an EntryType.
inline EntryType entry_type_from_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return EntryType::regular;
    case DT_DIR: return EntryType::directory;
    case DT_LNK: return EntryType::symlink;
    case DT_UNKNOWN: return EntryType::unknown;
    default: return EntryType::other;
  }
}
// Maps an st_mode value to an EntryType.
EntryType entry_type_from_mode(unsigned mode);

struct DirEntry {
  const char* name;  // valid until the next call to next(); measured only by those who need its length
  EntryType type;
  ino_t ino;              // as listed: a mount point shows the inode beneath it
};

// Reads a directory's entries in the order the kernel lists them, skipping "." and "..". The buffer
// belongs to the caller so that a walker can reuse a few large buffers for every directory.
class DirectoryReader {
public:
  DirectoryReader(sys::Fd fd, char* buffer, std::size_t size) : fd_(std::move(fd)), buffer_(buffer), size_(size) {}

  // Fills `entry` and returns true, or returns false at the end; or the errno of reading the
  // directory. Inline: the walk calls it once for every entry of the tree.
  sys::Expected<bool> next(DirEntry& entry) {
    for (;;) {
      if (pos_ == end_) {
        if (auto more = refill(); !more || !*more) {
          return more;
        }
      }
      const auto* d = reinterpret_cast<const dirent64*>(buffer_ + pos_);
      pos_ += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
        continue;
      }
      entry.name = name;
      entry.type = entry_type_from_dirent(d->d_type);
      entry.ino = d->d_ino;
      return true;
    }
  }

  int fd() const { return fd_.get(); }
  char* buffer() const { return buffer_; }

private:
  // Reads the next batch of entries: true, false at the end, or the errno.
  sys::Expected<bool> refill();

  sys::Fd fd_;
  char* buffer_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace kestrin
