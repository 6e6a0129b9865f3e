#include "sys/identity.hpp"

#include "sys/open.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>

namespace kestrin::sys {

namespace {

// Every btrfs subvolume's root directory has this inode number (BTRFS_FIRST_FREE_OBJECTID), and no other
// directory has.
constexpr ino_t kBtrfsSubvolumeRoot = 256;

bool listings_exact_on(std::string_view type) {
  for (const std::string_view exact : {"ext2", "ext3", "ext4", "xfs", "btrfs", "tmpfs", "ramfs"}) {
    if (type == exact) {
      return true;
    }
  }
  return false;
}

// A mountinfo path with its escapes (a backslash and three octal digits, for blanks, line feeds and
// backslashes) replaced by the bytes they stand for.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const std::string_view digits = field.substr(i + 1, 3);
    if (field[i] == '\\' && digits.size() == 3 &&
        std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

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
  DirectoryIdentity found{{::makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino}, stx.stx_ino};
  if (found.id.ino == kBtrfsSubvolumeRoot) {
    // Asked of the directory itself: which subvolume it is the root of (on any other file system
    // the request fails, and the number stays).
    btrfs_ioctl_ino_lookup_args lookup{};
    lookup.objectid = kBtrfsSubvolumeRoot;
    if (const auto dir = open_at_any_length(at->dir, name, O_RDONLY | O_DIRECTORY);
        dir && ::ioctl(dir->get(), BTRFS_IOC_INO_LOOKUP, &lookup) == 0) {
      found.listed = lookup.treeid;
    }
  }
  return found;
}

Expected<std::string> path_of(int fd) {
  std::array<char, 8192> buffer;
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buffer.data(), buffer.size());
  if (n < 0) {
    return last_error();
  }
  if (static_cast<std::size_t>(n) == buffer.size() || buffer[0] != '/') {
    return std::unexpected(ENOENT);
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

MountTable MountTable::read() {
  const auto file = open_at_any_length(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY);
  if (!file) {
    return {};
  }
  std::string text;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return {};
    }
    if (n == 0) {
      return parse(text);
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

MountTable MountTable::parse(std::string_view text) {
  MountTable table;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const std::size_t blank = line.find(' ');
      fields.push_back(line.substr(0, blank));
      line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
    }
    std::uint64_t id = 0;
    if (fields.size() < 8) {
      continue;
    }
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    const auto [rest, parsed] = std::from_chars(fields[0].begin(), fields[0].end(), id);
    if (dash + 1 >= fields.end() || parsed != std::errc() || rest != fields[0].end() || !fields[4].starts_with('/')) {
      continue;
    }
    table.mounts_.push_back({id, unescape(fields[4]), listings_exact_on(dash[1])});
  }
  std::ranges::sort(table.mounts_, {}, &Mount::id);
  return table;
}

bool MountTable::listings_exact(std::uint64_t id) const {
  const auto found = std::ranges::lower_bound(mounts_, id, {}, &Mount::id);
  return found != mounts_.end() && found->id == id && found->listings_exact;
}

std::vector<std::string> MountTable::points_below(std::string_view dir) const {
  std::vector<std::string> points;
  for (const Mount& mount : mounts_) {
    if (lies_below(mount.point, dir)) {
      points.push_back(mount.point.substr(dir.size() + (dir.ends_with('/') ? 0 : 1)));
    }
  }
  std::ranges::sort(points);
  points.erase(std::ranges::unique(points).begin(), points.end());
  return points;
}

}  // namespace kestrin::sys
