// DirectoryReader: the entries of one open directory, read with getdents64 into a caller's buffer.
#pragma once

#include "sys/fd.hpp"

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace kestrin {

// An entry's type as the directory listing gives it, links not followed.
enum class EntryType : unsigned char { unknown, regular, directory, symlink, other };

// Maps a d_type value (DT_*) to an EntryType.
EntryType entry_type_from_dirent(unsigned char d_type);
// Maps an st_mode value to an EntryType.
EntryType entry_type_from_mode(unsigned mode);

struct DirEntry {
  std::string_view name;  // NUL-terminated; valid until the next call to next()
  EntryType type;
  ino_t ino;              // as listed: a mount point shows the inode beneath it
};

// Reads a directory's entries in the order the kernel lists them, skipping "." and "..". The buffer
// belongs to the caller so that a walker can reuse a few large buffers for every directory.
class DirectoryReader {
public:
  DirectoryReader(sys::Fd fd, char* buffer, std::size_t size) : fd_(std::move(fd)), buffer_(buffer), size_(size) {}

  // Returns 1 and fills `entry`, 0 at the end, or -errno when reading the directory failed.
  int next(DirEntry& entry);

  int fd() const { return fd_.get(); }
  char* buffer() const { return buffer_; }

private:
  sys::Fd fd_;
  char* buffer_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace kestrin
