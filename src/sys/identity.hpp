// Directory identity: which directory a path names, the number listings show for it, and the mount table that
// tells where listings show each directory by its own number.
#pragma once

#include "sys/fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::sys {

struct DirectoryIdentity {
  FileId id;
  // The number under which a listing that shows stat's numbers shows it: its own, but for a btrfs
  // subvolume's root (256 in every subvolume) the subvolume's.
  ino_t listed = 0;
};

// The directory at `path`, links followed; ENOTDIR when it is something else, or the lookup's error.
Expected<DirectoryIdentity> directory_identity(std::string_view path);

// The process's mount points, read once from the kernel (/proc/self/mountinfo), each with whether
// listings on its file system show every directory that is not a mount point under stat's inode
// number. Only the file systems known to do so count: ext2, ext3 and ext4, XFS, btrfs (where a
// subvolume's root is listed under the subvolume's number, see DirectoryIdentity), tmpfs and ramfs.
// Overlayfs does not when its layers lie on different file systems, a FUSE file system shows
// whatever its server says, and the rest are not known. A mount point is listed in its parent under
// the number of the directory it covers, whatever is mounted on it.
class MountTable {
public:
  // The table of this process; one that cannot be read knows no mount and trusts no listing.
  static MountTable read();
  // The table that mountinfo `text` describes; lines that cannot be read are passed over.
  static MountTable parse(std::string_view text);

  // Whether listings on the mount `id` show stat's numbers; false for a mount the table does not
  // know (made after it was read). The same for the mount that statx reported, when it did.
  bool listings_exact(std::uint64_t id) const;
  bool listings_exact(const struct statx& stx) const {
    return (stx.stx_mask & STATX_MNT_ID) != 0 && listings_exact(stx.stx_mnt_id);
  }

  // The mount points strictly below the directory `dir` (a canonical path),
  // relative to it, sorted; a point with more than one mount on it is named once.
  std::vector<std::string> points_below(std::string_view dir) const;

private:
  struct Mount {
    std::uint64_t id;
    std::string point;
    bool listings_exact;
  };
  std::vector<Mount> mounts_;  // by id
};

}  // namespace kestrin::sys
