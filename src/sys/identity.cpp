#include "sys/identity.hpp"

#include "sys/open.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

namespace kestrin::sys {

namespace {

// Every btrfs subvolume's root directory has this inode number (BTRFS_FIRST_FREE_OBJECTID), and no
// other directory has; its parent lists it under the subvolume's own number.
constexpr ino_t kBtrfsSubvolumeRoot = 256;

}  // namespace

Expected<DirectoryIdentity> directory_identity(std::string_view path) {
  const auto at = at_path(path);
  if (!at) {
    return std::unexpected(at.error());
  }
  const std::string name(at->name.empty() ? "." : at->name);
  struct statx stx {};
  if (::statx(at->dir, name.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_INO, &stx) != 0) {
    return last_error();
  }
  if (!S_ISDIR(stx.stx_mode)) {
    return std::unexpected(ENOTDIR);
  }
  DirectoryIdentity found{{::makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino}};
  if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    found.mount_root = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else {
    struct stat parent {};
    found.mount_root = ::fstatat(at->dir, (name + "/..").c_str(), &parent, 0) == 0 && parent.st_dev != found.id.dev;
  }
  return found;
}

bool listings_show_inodes(long f_type) {
  switch (f_type) {
    case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC: return true;
    default: return false;
  }
}

bool listings_show_inodes_at(int fd) {
  struct statfs st {};
  return ::fstatfs(fd, &st) == 0 && listings_show_inodes(st.f_type);
}

Expected<long> file_system_type(std::string_view path) {
  const auto at = at_path(path);
  if (!at) {
    return std::unexpected(at.error());
  }
  struct statfs st {};
  if (at->dir == AT_FDCWD) {
    if (::statfs(std::string(at->name).c_str(), &st) != 0) {
      return last_error();
    }
    return st.f_type;
  }
  const auto file = open_at_any_length(at->dir, at->name.empty() ? "." : at->name, O_PATH);
  if (!file) {
    return std::unexpected(file.error());
  }
  if (::fstatfs(file->get(), &st) != 0) {
    return last_error();
  }
  return st.f_type;
}

bool listed_under_another_number(const DirectoryIdentity& found, long f_type) {
  return found.mount_root || (f_type == BTRFS_SUPER_MAGIC && found.id.ino == kBtrfsSubvolumeRoot) ||
         !listings_show_inodes(f_type);
}

}  // namespace kestrin::sys
