#include "discovery/directory_reader.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace kestrin {

EntryType entry_type_from_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return EntryType::regular;
    case DT_DIR: return EntryType::directory;
    case DT_LNK: return EntryType::symlink;
    case DT_UNKNOWN: return EntryType::unknown;
    default: return EntryType::other;
  }
}

EntryType entry_type_from_mode(unsigned mode) {
  if (S_ISREG(mode)) return EntryType::regular;
  if (S_ISDIR(mode)) return EntryType::directory;
  if (S_ISLNK(mode)) return EntryType::symlink;
  return EntryType::other;
}

int DirectoryReader::next(DirEntry& entry) {
  for (;;) {
    if (pos_ == end_) {
      if (eof_) {
        return 0;
      }
      const ssize_t n = ::getdents64(fd_.get(), buffer_, size_);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return -errno;
      }
      if (n == 0) {
        eof_ = true;
        return 0;
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const auto* d = reinterpret_cast<const dirent64*>(buffer_ + pos_);
    pos_ += d->d_reclen;
    const char* name = d->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
      continue;
    }
    entry.name = std::string_view(name, std::strlen(name));
    entry.type = entry_type_from_dirent(d->d_type);
    entry.ino = d->d_ino;
    return 1;
  }
}

}  // namespace kestrin
