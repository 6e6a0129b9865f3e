// Directories left out by identity: the target, registered worktrees and submodules are recognised
// on every file system, whatever number a listing shows for them (overlays whose layers lie on two
// file systems, btrfs subvolumes, mount points, FUSE file systems whose listings show other numbers
// reached through any mount point); a mount point's parent is listed only by the walk; .gitmodules prunes only what
// holds ".git"; the registry read is bounded, and its files are never opened through a link swapped in after their
// look.
#include "support/fs.hpp"
#include "support/git.hpp"
#include "support/mount_namespace.hpp"
#include "support/process.hpp"
#include "support/traced.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kestrin::test {
namespace {

using List = std::vector<std::string>;

// One file system to build the repository on, mounted in a private mount namespace: `mounts` is
// run with $1 the test's directory, $2 a path for an image file, and must mount the workspace at
// $1/w. The worktree and the target lie below the main worktree at `place`.
struct FileSystem {
  const char* name;
  const char* needs;  // a program the mounts need, when not a plain mount
  const char* mounts;
  const char* place;
};

// Mounts an overlay at `at` whose lower layer lies on one tmpfs, at $1/l, and whose upper layer on
// another, at $1/u: as on live systems and in some containers. The lower layer holds sub/t. Listings there show a
// layer's inode number for a directory, and stat the overlay's own.
#define KESTRIN_OVERLAY_ON_TWO_TMPFS(at)                                                                   \
  "mkdir -p \"$1/l\" \"$1/u\" && mount -t tmpfs kestrin-test \"$1/l\" && "                                 \
  "mount -t tmpfs kestrin-test \"$1/u\" && mkdir -p \"$1/l/lower/sub/t\" \"$1/u/upper\" \"$1/u/work\" && " \
  "mkdir -p " at                                                                                           \
  " && mount -t overlay kestrin-test "                                                                     \
  "-o lowerdir=\"$1/l/lower\",upperdir=\"$1/u/upper\",workdir=\"$1/u/work\" " at

const FileSystem kFileSystems[] = {
    {"OverlayOnTwoTmpfs", nullptr, KESTRIN_OVERLAY_ON_TWO_TMPFS("\"$1/w\""), ""},
    // Both layers on one file system: listings show stat's numbers, but the type alone cannot tell.
    {"OverlayOnOneTmpfs", nullptr,
     "mkdir -p \"$1/l\" && mount -t tmpfs kestrin-test \"$1/l\" && "
     "mkdir \"$1/l/lower\" \"$1/l/upper\" \"$1/l/work\" && mount -t overlay kestrin-test "
     "-o lowerdir=\"$1/l/lower\",upperdir=\"$1/l/upper\",workdir=\"$1/l/work\" \"$1/w\"",
     ""},
    // An overlay mounted inside the main worktree, which lies on a tmpfs: the walk enters it from a
    // file system whose listings it trusts.
    {"OverlayMountedInATmpfsTree", nullptr,
     "mount -t tmpfs kestrin-test \"$1/w\" && mkdir -p \"$1/w/main/mnt\" && "
     "(set -- \"$1/w\" && " KESTRIN_OVERLAY_ON_TWO_TMPFS("\"$1/main/mnt\"") ")",
     "mnt/"},
    // The same, with the target in the lower layer: the first copy into it copies it up, and from
    // then on the listing shows it under the upper layer's number.
    {"OverlayMountedInATmpfsTreeTargetInTheLowerLayer", nullptr,
     "mount -t tmpfs kestrin-test \"$1/w\" && mkdir -p \"$1/w/main/mnt\" && "
     "(set -- \"$1/w\" && " KESTRIN_OVERLAY_ON_TWO_TMPFS("\"$1/main/mnt\"") ")",
     "mnt/sub/"},
    {"Tmpfs", nullptr, "mount -t tmpfs kestrin-test \"$1/w\"", ""},
    {"Ext4", "/usr/sbin/mkfs.ext4",
     "truncate -s 64M \"$2\" && mkfs.ext4 -q -F \"$2\" >/dev/null && mount -o loop \"$2\" \"$1/w\"", ""},
    {"Xfs", "/usr/sbin/mkfs.xfs",
     "truncate -s 320M \"$2\" && mkfs.xfs -q \"$2\" >/dev/null && mount -o loop \"$2\" \"$1/w\"", ""},
    // The worktree and the target are subvolumes: a listing shows a subvolume's own number, stat
    // the number every subvolume's root has.
    {"BtrfsSubvolumes", "/usr/bin/btrfs",
     "truncate -s 256M \"$2\" && mkfs.btrfs -q \"$2\" >/dev/null && mount -o loop \"$2\" \"$1/w\" && "
     "mkdir -p \"$1/w/main/.worktrees\" && btrfs -q subvolume create \"$1/w/main/.worktrees/a\" >/dev/null && "
     "btrfs -q subvolume create \"$1/w/main/t\" >/dev/null",
     ""},
};

void PrintTo(const FileSystem& fs, std::ostream* os) { *os << fs.name; }

class IdentityOnFileSystems : public testing::TestWithParam<FileSystem> {};

INSTANTIATE_TEST_SUITE_P(FileSystems, IdentityOnFileSystems, testing::ValuesIn(kFileSystems),
                         [](const testing::TestParamInfo<FileSystem>& info) { return std::string(info.param.name); });

// A main worktree holding a registered worktree and the target, the target spelled through "..":
// the worktree's files are not the source's and the target is not searched, so each run copies
// the main worktree's two files, and a run repeated changes nothing (nothing nested, nothing
// doubled). The same for a target that the first run makes.
TEST_P(IdentityOnFileSystems, TheWorktreeAndTheTargetAreLeftOut) {
  if (::access(kGitBinary, X_OK) != 0) GTEST_SKIP() << "git is not installed";
  const FileSystem& fs = GetParam();
  if (fs.needs != nullptr && ::access(fs.needs, X_OK) != 0) GTEST_SKIP() << fs.needs << " is not installed";
  TempDir dir;
  make_dirs(dir / "w");
  std::string why_not;
  const auto ns = MountNamespace::make(fs.mounts, {dir.path(), dir / "image"}, why_not);
  if (!ns) GTEST_SKIP() << why_not;

  const std::string main = dir / "w/main";
  const std::string place = main + "/" + fs.place;
  init_repository(main, ns.get());
  git_in(main, {"worktree", "add", "-q", "--detach", std::string(fs.place) + ".worktrees/a"}, ns.get());
  write_file(ns->view(main + "/.env"), "main\n");
  write_file(ns->view(main + "/app/.env.app"), "app\n");
  write_file(ns->view(place + ".worktrees/a/.env"), "worktree a\n");
  write_file(ns->view(place + ".worktrees/a/deeper/.env.local"), "worktree a, deeper\n");
  make_dirs(ns->view(place + "t"));

  const List expected = {"f .env 0644 main\n", "d app/", "f app/.env.app 0644 app\n"};
  for (const std::string target : {"t", "made-by-the-run"}) {
    SCOPED_TRACE(target);
    for (int round = 0; round < 2; ++round) {
      const RunResult r = ns->run_kestrin({"--source", main, "--target", main + "/app/../" + fs.place + target});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(copied_lines(r, 2), (List{"Copied .env", "Copied app/.env.app"})) << "round " << round;
      EXPECT_EQ(describe_tree(ns->view(place + target)), expected) << "round " << round;
    }
    // Gone before the next target's runs, where it would be a plain directory of the source.
    remove_tree(ns->view(place + target));
  }
}

// A FUSE file system whose listings show every entry under another number than stat's, mounted
// outside the main worktree (at $1/fuse, from $1/backing) and holding a registered worktree (its
// path through the mount), then reached from inside the main worktree through a mount point that
// no registered path crosses. `mount` is run with $1 the workspace, on a tmpfs. The worktree is
// recognised where the walk meets it, and what else the mount shows is searched like any directory.
struct FuseReach {
  const char* name;
  const char* mount;
  std::vector<std::string> copied;  // below the main worktree
  std::vector<std::string> tree;    // the target's, as describe_tree gives it
};

const FuseReach kFuseReaches[] = {
    {"ASecondBindMountOfIt",
     "mount --bind \"$1/fuse\" \"$1/main/again\"",
     {"Copied .env", "Copied again/plain/.env"},
     {"f .env 0644 main\n", "d again/", "d again/plain/", "f again/plain/.env 0644 plain\n"}},
    // Where the mount table cannot be read, no listing is trusted.
    {"ASecondBindMountOfItWithoutAMountTable",
     "mount --bind \"$1/fuse\" \"$1/main/again\" && mount -t tmpfs kestrin-test /proc",
     {"Copied .env", "Copied again/plain/.env"},
     {"f .env 0644 main\n", "d again/", "d again/plain/", "f again/plain/.env 0644 plain\n"}},
    {"TheWorktreeBoundIntoTheRoot",
     "mount --bind \"$1/fuse/a\" \"$1/main/again\"",
     {"Copied .env"},
     {"f .env 0644 main\n"}},
};

// The inode number that the listing of `dir` shows for `name`; 0 when it is not there.
ino_t listed_number(const std::string& dir, const std::string& name) {
  DIR* stream = ::opendir(dir.c_str());
  ino_t found = 0;
  while (const dirent* entry = stream != nullptr ? ::readdir(stream) : nullptr) {
    found = name == entry->d_name ? entry->d_ino : found;
  }
  if (stream != nullptr) {
    ::closedir(stream);
  }
  return found;
}

void PrintTo(const FuseReach& reach, std::ostream* os) { *os << reach.name; }

class IdentityOnFuse : public testing::TestWithParam<FuseReach> {};

INSTANTIATE_TEST_SUITE_P(Reaches, IdentityOnFuse, testing::ValuesIn(kFuseReaches),
                         [](const testing::TestParamInfo<FuseReach>& info) { return std::string(info.param.name); });

TEST_P(IdentityOnFuse, AWorktreeReachedThroughAnotherMountPointIsLeftOut) {
  if (::access(kGitBinary, X_OK) != 0) GTEST_SKIP() << "git is not installed";
  if (std::string(KESTRIN_TEST_FUSE).empty()) GTEST_SKIP() << "the test FUSE file system was not built (no libfuse3)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be used";
  const FuseReach& reach = GetParam();
  TempDir dir;
  make_dirs(dir / "w");
  std::string why_not;
  const auto ns = MountNamespace::make(
      std::string("mount -t tmpfs kestrin-test \"$1\" && mkdir -p \"$1/backing/a\" \"$1/fuse\" \"$1/main/again\" && "
                  "\"$2\" \"$1/backing\" \"$1/fuse\" --lie-about-inodes && ") +
          reach.mount,
      {dir / "w", KESTRIN_TEST_FUSE}, why_not);
  if (!ns) GTEST_SKIP() << why_not;
  // A sanitizer build reads its options and its own name through /proc, which one case covers.
  if (const RunResult bare = ns->run_kestrin({"--version"}); bare.status != 0 || !bare.err.empty()) {
    GTEST_SKIP() << "the binary cannot run in this namespace: " << bare.err;
  }

  const std::string w = dir / "w";
  const std::string main = w + "/main";
  init_repository(main, ns.get());
  // git writes the worktree in the backing directory (the mount is read-only); its registry names
  // it by its path through the mount, as when it was added there.
  git_in(main, {"worktree", "add", "-q", "--detach", w + "/backing/a"}, ns.get());
  write_file(ns->view(main + "/.git/worktrees/a/gitdir"), w + "/fuse/a/.git\n");
  write_file(ns->view(w + "/backing/a/.env"), "worktree a\n");
  write_file(ns->view(w + "/backing/a/deeper/.env.local"), "worktree a, deeper\n");
  write_file(ns->view(w + "/backing/plain/.env"), "plain\n");
  write_file(ns->view(main + "/.env"), "main\n");
  // The mount shows other numbers in its listings than stat does, so trusting them is a fault.
  struct stat st {};
  ASSERT_EQ(::stat(ns->view(w + "/fuse/a").c_str(), &st), 0);
  ASSERT_NE(listed_number(ns->view(w + "/fuse"), "a"), st.st_ino);

  const RunResult r = ns->run_kestrin({"--source", main, "--target", w + "/t"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(copied_lines(r, reach.copied.size()), reach.copied);
  EXPECT_EQ(describe_tree(ns->view(w + "/t")), reach.tree);
}

// 30 registered worktrees, each a mount point in one directory: the directory that holds them is
// listed once, by the walk, which looks at each mount point itself; never once for each of them.
TEST(IdentityOfMountPoints, TheirParentIsListedOnce) {
  if (::access(kGitBinary, X_OK) != 0) GTEST_SKIP() << "git is not installed";
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  constexpr int kTrees = 30;
  TempDir dir;
  make_dirs(dir / "w");
  std::string why_not;
  const auto ns = MountNamespace::make(
      "mount -t tmpfs kestrin-test \"$1\" && mkdir -p \"$1/main/.worktrees\" && i=0 && "
      "while [ $i -lt \"$2\" ]; do mkdir \"$1/main/.worktrees/$i\" && "
      "mount -t tmpfs kestrin-test \"$1/main/.worktrees/$i\" || exit 1; i=$((i + 1)); done",
      {dir / "w", std::to_string(kTrees)}, why_not);
  if (!ns) GTEST_SKIP() << why_not;
  const std::string main = dir / "w/main";
  init_repository(main, ns.get());
  for (int i = 0; i < kTrees; ++i) {
    git_in(main, {"worktree", "add", "-q", "--detach", ".worktrees/" + std::to_string(i)}, ns.get());
    write_file(ns->view(main + "/.worktrees/" + std::to_string(i) + "/.env"), "a worktree's own\n");
  }
  write_file(ns->view(main + "/.env"), "main\n");

  const std::string log = dir / "trace";
  const RunResult r = ns->run_in(
      "/usr/bin/strace",
      {"-f", "-qq", "-y", "-e", "trace=openat", "-o", log, kestrin_binary(), "--source", main, "--target", dir / "w/t"},
      traced_environment());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(copied_lines(r, 1), List{"Copied .env"});
  // Each open of the directory shows as "= N</path>" with -y.
  const std::string opened = "<" + main + "/.worktrees>";
  std::size_t opens = 0;
  for (const std::string& line : split_lines(read_file(log))) {
    opens += line.ends_with(opened) ? 1 : 0;
  }
  EXPECT_EQ(opens, 1U) << read_file(log);
}

// A submodule made into a plain directory, with .gitmodules still naming it: its files are the
// source's and are copied. A populated submodule's are not.
TEST(IdentityOfSubmodules, OnlyAPathHoldingGitIsLeftOut) {
  if (::access(kGitBinary, X_OK) != 0) GTEST_SKIP() << "git is not installed";
  TempDir w;
  for (const std::string lib : {"lib", "old"}) {
    init_repository(w / lib);
  }
  init_repository(w / "main");
  git_in(w / "main", {"submodule", "add", "-q", w / "lib", "vendor/lib"});
  git_in(w / "main", {"submodule", "add", "-q", w / "old", "vendor/old"});
  git_in(w / "main", {"commit", "-q", "-m", "submodules"});
  // vendor/old becomes a plain directory; .gitmodules is left as it was.
  ASSERT_EQ(::unlink((w / "main/vendor/old/.git").c_str()), 0);
  write_file(w / "main/vendor/old/.env", "plain now\n");
  write_file(w / "main/vendor/lib/.env", "the submodule's own\n");
  write_file(w / "main/.env", "main\n");

  const RunResult r = run({.args = {"--source", w / "main", "--target", w / "t"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(copied_lines(r, 2), (List{"Copied .env", "Copied vendor/old/.env"}));
  EXPECT_EQ(describe_tree(w / "t"),
            (List{"f .env 0644 main\n", "d vendor/", "d vendor/old/", "f vendor/old/.env 0644 plain now\n"}));
}

// A registry naming more trees than any repository has: past the first 10,000 entries of the
// worktrees directory nothing is read, so exactly the trees beyond them are searched like plain
// directories. The registry is written as git writes it (git would take minutes to make so many
// trees), on a tmpfs, so that making and removing 50,000 files stays quick.
TEST(IdentityOfRegisteredTrees, TheRegistryIsReadUpToItsBound) {
  if (::access(kGitBinary, X_OK) != 0) GTEST_SKIP() << "git is not installed";
  constexpr int kBound = 10'000;
  constexpr int kBeyond = 25;
  TempDir dir;
  make_dirs(dir / "w");
  std::string why_not;
  const auto ns = MountNamespace::make("mount -t tmpfs kestrin-test \"$1\"", {dir / "w"}, why_not);
  if (!ns) GTEST_SKIP() << why_not;
  const std::string main = dir / "w/main";
  init_repository(main, ns.get());
  for (int i = 0; i < kBound + kBeyond; ++i) {
    const std::string id = "t" + std::to_string(i);
    write_file(ns->view(main + "/.git/worktrees/" + id + "/gitdir"), "../../../trees/" + id + "/.git\n");
    write_file(ns->view(main + "/.git/worktrees/" + id + "/commondir"), "../..\n");
    write_file(ns->view(main + "/trees/" + id + "/.git"), "gitdir: ../../.git/worktrees/" + id + "\n");
    write_file(ns->view(main + "/trees/" + id + "/.env"), "tree\n");
  }
  write_file(ns->view(main + "/.env"), "main\n");

  const RunResult r = ns->run_kestrin({"--source", main, "--target", dir / "w/t"});
  ASSERT_EQ(r.status, 0) << r.err;
  const List lines = copied_lines(r, 1 + kBeyond);
  ASSERT_EQ(lines.size(), 1U + kBeyond) << r.out.substr(0, 2000);
  EXPECT_EQ(lines.front(), "Copied .env");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("Copied trees/t"); }),
            kBeyond);
}

// The options file is looked at, then opened; meanwhile another process puts a link to a device in
// its place. The open refuses the link (ELOOP) instead of opening the device, and the run goes on
// with the default locations, as for any unusable options file.
TEST(SmallFiles, ANameSwappedForALinkToADeviceIsNeverOpened) {
  if (const auto why = trace_unusable()) GTEST_SKIP() << *why;
  TempDir w;
  const std::string options = w / "main/.velmora/options.json";
  write_file(options, R"({"copy_locations":["config"]})");
  write_file(w / "main/.env", "main\n");
  make_symlink("/dev/null", w / "link");
  Traced t({.args = {"--source", w / "main", "--target", w / "t", "--repo", w / "main"}});
  ASSERT_TRUE(t.run_until([&](const Syscall& c) {
    return c.nr == SYS_openat && !c.exit && t.path_of(c).ends_with("options.json") && options.ends_with(t.path_of(c));
  }));
  ASSERT_EQ(::rename((w / "link").c_str(), options.c_str()), 0);
  std::int64_t result = 0;
  ASSERT_TRUE(t.run_until([&](const Syscall& c) {
    result = c.result;
    return c.nr == SYS_openat && c.exit;
  }));
  EXPECT_EQ(result, -ELOOP);
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Copying .env files...\nCopied .env\nEnvironment files copied (1).\n");
}

}  // namespace
}  // namespace kestrin::test
