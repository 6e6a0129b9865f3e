// The walker of names: the same table with openat2 and, in the mode where it is refused, name by name.
#include "sys/confined.hpp"

#include "support/fs.hpp"
#include "support/seccomp.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kestrin::sys {
namespace {

using test::make_dirs;
using test::make_symlink;
using test::TempDir;
using test::write_file;

// A root with directories, a file, links that stay inside and links that lead out, beside a
// directory outside it:
//   root/a/b/c/   root/file   root/in -> a/b   root/out -> ../outside   root/abs -> /
//   root/a/up -> ..   root/dangling -> missing   outside/
class Tree {
public:
  Tree() {
    make_dirs(dir_ / "root/a/b/c");
    make_dirs(dir_ / "outside");
    write_file(dir_ / "root/file", "x");
    make_symlink("a/b", dir_ / "root/in");
    make_symlink("../outside", dir_ / "root/out");
    make_symlink("/", dir_ / "root/abs");
    make_symlink("..", dir_ / "root/a/up");
    make_symlink("missing", dir_ / "root/dangling");
    root_ = Fd(::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  std::string root() const { return dir_ / "root"; }
  int root_fd() const { return root_.get(); }
  std::string mode() const { return test::openat2_refused_mode() ? "name by name" : "openat2"; }

  // The identity of `relative` below the root.
  FileId id(const std::string& relative) const {
    struct stat st {};
    EXPECT_EQ(::stat((root() + "/" + relative).c_str(), &st), 0) << relative;
    return FileId::of(st);
  }

private:
  TempDir dir_;
  Fd root_;
};

FileId id_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return FileId::of(st);
}

struct Lookup {
  const char* path;
  const char* reaches;  // the directory found, below the root; nullptr when it fails
  int error;
};

// Below a root, ".." may go back down within it, never above it (EXDEV, as RESOLVE_BENEATH); an
// absolute path is above it too; a link is never followed (ELOOP); a file is no directory.
TEST(Confined, OpenBeneathNeverLeavesTheRoot) {
  const Tree tree;
  const Lookup cases[] = {
      {"", "", 0},
      {"a/b/c", "a/b/c", 0},
      {"a//b/./c/", "a/b/c", 0},
      {"a/../a/b", "a/b", 0},
      {"a/b/c/../..", "a", 0},
      {"..", nullptr, EXDEV},
      {"a/../..", nullptr, EXDEV},
      {"a/b/../../../root", nullptr, EXDEV},
      {"/", nullptr, EXDEV},
      {"/a", nullptr, EXDEV},
      {"in", nullptr, ELOOP},
      {"in/c", nullptr, ELOOP},
      {"out", nullptr, ELOOP},
      {"a/up", nullptr, ELOOP},
      {"file", nullptr, ENOTDIR},
      {"file/x", nullptr, ENOTDIR},
      {"missing", nullptr, ENOENT},
  };
  for (const Lookup& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " (" + tree.mode() + ")");
    const auto fd = open_beneath(tree.root_fd(), c.path);
    if (c.reaches == nullptr) {
      EXPECT_EQ(fd, std::unexpected(c.error));
    } else {
      ASSERT_TRUE(fd) << std::strerror(fd.error());
      EXPECT_EQ(id_of(fd->get()), tree.id(c.reaches));
    }
  }
}

struct Walk {
  std::vector<std::string_view> names;
  bool create;
  const char* reaches;  // below the root; nullptr when the walk fails
  int error;
};

// The confined walk follows links itself and only as far as they stay within the root, refuses a
// caller's ".." at the root, and fails as `mkdir -p` does where something stands in the way.
TEST(Confined, DescendFollowsLinksOnlyWithinTheRoot) {
  const Tree tree;
  const Walk cases[] = {
      {{"a", "b", "c"}, false, "a/b/c", 0},     {{"in", "c"}, false, "a/b/c", 0},
      {{"a", "up", "a", "b"}, false, "a/b", 0}, {{"a", ".."}, false, "", 0},
      {{".."}, false, nullptr, EXDEV},          {{"out"}, false, nullptr, EXDEV},
      {{"abs", "tmp"}, false, nullptr, EXDEV},  {{"missing"}, false, nullptr, ENOENT},
      {{"file"}, false, nullptr, ENOTDIR},      {{"in", "new", "deeper"}, true, "a/b/new/deeper", 0},
      {{"file"}, true, nullptr, EEXIST},        {{"file", "x"}, true, nullptr, ENOTDIR},
      {{"dangling"}, true, nullptr, EEXIST},    {{"dangling", "x"}, true, nullptr, EEXIST},
  };
  auto confined = Confined::open(tree.root(), false);
  ASSERT_TRUE(confined);
  for (const Walk& c : cases) {
    std::string trace;
    for (const std::string_view name : c.names)
      trace += std::string(name) + " ";
    SCOPED_TRACE(trace + (c.create ? "(making) " : "") + "(" + tree.mode() + ")");
    Dir dir = confined->root_dir();
    LinkBudget links;
    const auto walked = confined->descend(dir, c.names, c.create, links);
    if (c.reaches == nullptr) {
      EXPECT_EQ(walked, std::unexpected(c.error));
    } else {
      ASSERT_TRUE(walked) << std::strerror(walked.error());
      EXPECT_EQ(id_of(dir.fd), tree.id(c.reaches));
    }
  }
  EXPECT_FALSE(test::exists(tree.root() + "/../outside/tmp"));
  EXPECT_EQ(test::listing(tree.root() + "/../outside"), std::vector<std::string>{});
}

// Forty links are followed on one way, as the kernel follows forty in one lookup; the forty-first
// is ELOOP, whether the links sit on the directories' way or at the end of it.
TEST(Confined, FortyLinksInAllOnOneWay) {
  const Tree tree;
  auto confined = Confined::open(tree.root(), false);
  ASSERT_TRUE(confined);
  // l0 -> l1 -> ... -> l40 -> a
  for (int i = 0; i <= 40; ++i) {
    make_symlink(i == 40 ? "a" : "l" + std::to_string(i + 1), tree.root() + "/l" + std::to_string(i));
  }
  for (const auto& [start, error] : {std::pair{"l1", 0}, std::pair{"l0", ELOOP}}) {
    SCOPED_TRACE(std::string(start) + " (" + tree.mode() + ")");
    Dir dir = confined->root_dir();
    LinkBudget links;
    const std::string_view names[] = {start};
    const auto walked = confined->descend(dir, names, false, links);
    EXPECT_EQ(walked ? 0 : walked.error(), error);
  }
  // Twenty on the way to the directory and twenty-one more from the link at its end: one budget.
  Dir dir = confined->root_dir();
  LinkBudget links;
  const std::string_view names[] = {"l20"};
  ASSERT_TRUE(confined->descend(dir, names, false, links));
  make_symlink("../l20", tree.root() + "/a/entry");
  Dir in_a = confined->root_dir();
  const std::string_view a[] = {"a"};
  ASSERT_TRUE(confined->descend(in_a, a, false, links));
  EXPECT_EQ(confined->follow(in_a, "../l19/", links), std::unexpected(ELOOP));
  LinkBudget fresh;
  EXPECT_TRUE(confined->follow(in_a, "../l19/", fresh));
}

}  // namespace
}  // namespace kestrin::sys
