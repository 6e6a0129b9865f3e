// directory_identity: which directory a path names, and whether a file system is mounted on it there.
#pragma once

#include "sys/fd.hpp"

#include <string_view>

namespace kestrin::sys {

struct DirectoryIdentity {
  FileId id;
  // Something is mounted there. The listing of the directory holding it then shows, under its
  // name, the inode number of the directory the mount covers, not this one's.
  bool mount_root = false;
};

// The directory at `path`, links followed; ENOTDIR when it is something else, or the error of the
// lookup. Where the kernel cannot say whether a directory is a mount point (before Linux 5.8), one
// whose parent lies on another device counts as one.
Expected<DirectoryIdentity> directory_identity(std::string_view path);

}  // namespace kestrin::sys
