// directory_identity: which directory a path names, whether a file system is mounted on it there, and whether listings
 // show it by its own number.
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

// Whether listings on a file system of type `f_type` (statfs) show every directory that is not a
// mount point under the inode number stat gives it. Only the file systems known to do so count:
// ext2, ext3 and ext4, XFS, btrfs (where a subvolume's root is the exception, see below), tmpfs and
// ramfs. Overlayfs does not when its layers lie on different file systems (its listing shows a
// layer's number), a FUSE file system shows whatever its server says, and the rest are not known.
bool listings_show_inodes(long f_type);

// The same for the file system holding the open file `fd`; false when it cannot be asked.
bool listings_show_inodes_at(int fd);

// The type (statfs's f_type) of the file system holding `path`, links followed.
Expected<long> file_system_type(std::string_view path);

// Whether the listing of the directory holding the directory `found`, which lies on a file system
// of type `f_type`, may show it under a number other than its own: a mount point, a btrfs
// subvolume's root (listed under the subvolume's number), or a directory on a file system whose
// listings are not known to show stat's numbers.
bool listed_under_another_number(const DirectoryIdentity& found, long f_type);

}  // namespace kestrin::sys
