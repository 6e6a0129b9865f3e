#include "sys/identity.hpp"

#include "sys/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

namespace kestrin::sys {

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

}  // namespace kestrin::sys
