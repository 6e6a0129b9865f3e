#include "sys/identity.hpp"

#include "sys/open.hpp"
#include "sys/path.hpp"
#include "sys/small_file.hpp"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ranges>
#include <string>

namespace kestrin::sys {

namespace {

// Every btrfs subvolume's root directory has this inode number (BTRFS_FIRST_FREE_OBJECTID), and no other
// directory has.
constexpr ino_t kBtrfsSubvolumeRoot = 256;

// The file systems whose listings show stat's numbers, by the names the mount table gives them.
constexpr std::array<std::string_view, 7> kExactListings = {"ext2", "ext3", "ext4", "xfs", "btrfs", "tmpfs", "ramfs"};

// A mountinfo path with its escapes (a backslash and three octal digits, for blanks, line feeds and
// backslashes) replaced by the bytes they stand for.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const std::string_view digits = field.substr(i + 1, 3);
    const bool escape = field[i] == '\\' && digits.size() == 3 &&
                        std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '7'; });
    out += escape ? static_cast<char>((digits[0] - '0') << 6 | (digits[1] - '0') << 3 | (digits[2] - '0')) : field[i];
    i += escape ? 3 : 0;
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
  struct stat st {};
  if (::fstatat(at->dir, name.c_str(), &st, 0) != 0) {
    return last_error();
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(ENOTDIR);
  }
  DirectoryIdentity found{FileId::of(st), st.st_ino};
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

MountTable MountTable::read() {
  // Some hundred bytes a mount: far more mounts than any machine has. A table past it, or none, is
  // no table, and then no listing is trusted.
  const auto text = read_small_file("/proc/self/mountinfo", std::size_t{64} << 20);
  return text ? parse(*text) : MountTable{};
}

MountTable MountTable::parse(std::string_view text) {
  MountTable table;
  for (const auto line : std::views::split(text, '\n')) {
    // ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    std::vector<std::string_view> fields;
    for (const auto field : std::views::split(std::string_view(line), ' ')) {
      fields.emplace_back(field);
    }
    std::uint64_t id = 0;
    const auto dash = std::find(fields.begin() + std::min<std::ptrdiff_t>(6, std::ssize(fields)), fields.end(), "-");
    if (dash + 1 < fields.end() && std::from_chars(fields[0].begin(), fields[0].end(), id).ptr == fields[0].end() &&
        !fields[0].empty() && fields[4].starts_with('/')) {
      table.mounts_.push_back(
          {id, unescape(fields[4]), std::ranges::find(kExactListings, dash[1]) != kExactListings.end()});
    }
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
