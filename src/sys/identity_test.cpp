// The mount table: which mount points lie below a directory, and on which mounts listings show stat's
// numbers, read from mountinfo text as the kernel writes it.
#include "sys/identity.hpp"

#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::sys {
namespace {

using List = std::vector<std::string>;

// Optional fields (none, one, several), every type that counts and some that do not, escaped
// names, two mounts on one point, and lines that cannot be read.
constexpr std::string_view kMountInfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "30 22 0:30 / /w rw shared:2 master:1 - tmpfs kestrin-test rw\n"
    "31 30 0:31 / /w/main/with\\040space rw - fuse.kestrin_test_fuse x rw\n"
    "32 30 0:32 / /w/main/tab\\011and\\134back rw - xfs /dev/loop0 rw\n"
    "33 30 0:33 /sub /w/main/bound rw - btrfs /dev/loop1 rw\n"
    "34 30 0:34 / /w/main/bound rw - overlay overlay rw,lowerdir=/l\n"
    "35 30 0:35 / /w/main/r rw - ramfs r rw\n"
    "36 30 0:36 / /w/mainly rw - ext3 /dev/loop2 rw\n"
    "37 30 0:37 / /w/main/e2 rw - ext2 /dev/loop3 rw\n"
    "bad 30 0:38 / /w/main/bad rw - ext4 /dev/loop4 rw\n"
    "39 30 0:39 / /w/main/no-separator rw ext4 /dev/loop5 rw\n"
    "40 30 0:40 / relative rw - ext4 /dev/loop6 rw\n"
    "41 30 0:41 / /w/main/no-type rw -\n"
    "\n"
    "42 30 0:42 / /w/main/last rw - nfs4 server:/ rw";

TEST(MountTable, ListingsAreTrustedOnlyWhereTheyShowStatsNumbers) {
  const MountTable table = MountTable::parse(kMountInfo);
  struct Case {
    std::uint64_t id;
    bool exact;
  };
  const Case cases[] = {{22, true},  {23, false}, {30, true},  {31, false}, {32, true},  {33, true},
                        {34, false}, {35, true},  {36, true},  {37, true},  {38, false}, {39, false},
                        {40, false}, {41, false}, {42, false}, {99, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(table.listings_exact(c.id), c.exact) << c.id;
  }
}

TEST(MountTable, MountPointsBelowADirectory) {
  const MountTable table = MountTable::parse(kMountInfo);
  EXPECT_EQ(table.points_below("/w/main"), (List{"bound", "e2", "last", "r", "tab\tand\\back", "with space"}));
  EXPECT_EQ(table.points_below("/w"),
            (List{"main/bound", "main/e2", "main/last", "main/r", "main/tab\tand\\back", "main/with space", "mainly"}));
  EXPECT_EQ(table.points_below("/w/main/r"), List{});
  EXPECT_EQ(table.points_below("/"), (List{"proc", "w", "w/main/bound", "w/main/e2", "w/main/last", "w/main/r",
                                           "w/main/tab\tand\\back", "w/main/with space", "w/mainly"}));
  // A table that could not be read knows nothing and trusts nothing.
  const MountTable none = MountTable::parse("");
  EXPECT_EQ(none.points_below("/"), List{});
  EXPECT_FALSE(none.listings_exact(22));
}

TEST(DirectoryIdentity, AnOrdinaryDirectoryIsListedUnderItsOwnNumber) {
  test::TempDir dir;
  test::make_dirs(dir / "d");
  test::write_file(dir / "f", "");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "d").c_str(), &st), 0);
  const auto found = directory_identity(dir / "d");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, FileId::of(st));
  EXPECT_EQ(found->listed, st.st_ino);
  EXPECT_EQ(directory_identity(dir / "f").error(), ENOTDIR);
  EXPECT_EQ(directory_identity(dir / "missing").error(), ENOENT);
}

}  // namespace
}  // namespace kestrin::sys
