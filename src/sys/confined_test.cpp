// The walker of names: the same table with openat2 and, in the mode where it is refused, name by name.
#include "sys/confined.hpp"

#include "support/fs.hpp"
#include "support/seccomp.hpp"
#include "sys/open.hpp"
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

const Verdict kLeaves{Verdict::Kind::leaves_root, 0, {}};

struct Walk {
  std::vector<std::string_view> names;
  bool create;
  const char* reaches;  // below the root; nullptr when the walk fails
  Verdict error;
};

// The confined walk follows links itself and only as far as they stay within the root, refuses a
// caller's ".." at the root, and fails as `mkdir -p` does where something stands in the way.
TEST(Confined, DescendFollowsLinksOnlyWithinTheRoot) {
  const Tree tree;
  const Walk cases[] = {
      {{"a", "b", "c"}, false, "a/b/c", {}},
      {{"in", "c"}, false, "a/b/c", {}},
      {{"a", "up", "a", "b"}, false, "a/b", {}},
      {{"a", ".."}, false, "", {}},
      {{"a", "b", "..", "b", "c", "..", ".."}, false, "a", {}},
      {{".."}, false, nullptr, kLeaves},
      {{"out"}, false, nullptr, kLeaves},
      {{"abs", "tmp"}, false, nullptr, kLeaves},
      {{"missing"}, false, nullptr, Verdict::system(ENOENT)},
      {{"file"}, false, nullptr, Verdict::system(ENOTDIR)},
      {{"in", "new", "deeper"}, true, "a/b/new/deeper", {}},
      {{"file"}, true, nullptr, Verdict::system(EEXIST)},
      {{"file", "x"}, true, nullptr, Verdict::system(ENOTDIR)},
      {{"dangling"}, true, nullptr, Verdict::system(EEXIST)},
      {{"dangling", "x"}, true, nullptr, Verdict::system(EEXIST)},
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
      ASSERT_TRUE(walked) << std::strerror(walked.error().error);
      EXPECT_EQ(id_of(dir.fd), tree.id(c.reaches));
      EXPECT_EQ(dir.path, c.reaches);  // the names that lead there, never a ".."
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
    EXPECT_EQ(walked ? 0 : walked.error().error, error);
  }
  // Twenty on the way to the directory and twenty-one more from the link at its end: one budget.
  Dir dir = confined->root_dir();
  LinkBudget links;
  const std::string_view names[] = {"l20"};
  ASSERT_TRUE(confined->descend(dir, names, false, links));
  make_symlink("../l19/", tree.root() + "/a/entry");
  Dir in_a = confined->root_dir();
  const std::string_view a[] = {"a"};
  ASSERT_TRUE(confined->descend(in_a, a, false, links));
  EXPECT_EQ(confined->place(in_a, "entry", links), std::unexpected(Verdict::system(ELOOP)));
  LinkBudget fresh;
  EXPECT_TRUE(confined->place(in_a, "entry", fresh));
}

// A link's ".." takes the handle's own parent when it is the directory recorded on the way down,
// wherever that now lies in the root, and otherwise looks the parent up from the root by the names
// that led there: never a parent that another process moved the directory under.
TEST(Confined, DotDotTakesTheRecordedParentOrWalksFromTheRoot) {
  const Tree tree;
  make_dirs(tree.root() + "/z");
  auto confined = Confined::open(tree.root(), false);
  ASSERT_TRUE(confined);
  make_symlink("../x", tree.root() + "/a/b/c/up");
  make_symlink("../../b/c/..", tree.root() + "/a/b/c/round");
  const auto at_c = [&] {
    Dir dir = confined->root_dir();
    LinkBudget links;
    const std::string_view names[] = {"a", "b", "c"};
    EXPECT_TRUE(confined->descend(dir, names, false, links));
    dir.ids = {tree.id("a"), tree.id("a/b"), tree.id("a/b/c")};
    return dir;
  };
  LinkBudget links;
  {
    SCOPED_TRACE("recorded parent, its path changed since (" + tree.mode() + ")");
    Dir c = at_c();
    const FileId b = tree.id("a/b");
    ASSERT_EQ(::rename((tree.root() + "/a").c_str(), (tree.root() + "/moved").c_str()), 0);
    const auto placed = confined->place(c, "up", links);
    ASSERT_TRUE(placed);
    EXPECT_EQ(id_of(placed->dir.fd), b);
    EXPECT_EQ(placed->dir.path, "a/b");
    EXPECT_EQ(placed->name, "x");
    ASSERT_EQ(::rename((tree.root() + "/moved").c_str(), (tree.root() + "/a").c_str()), 0);
  }
  {
    SCOPED_TRACE("moved under another parent: looked up from the root (" + tree.mode() + ")");
    Dir c = at_c();
    ASSERT_EQ(::rename((tree.root() + "/a/b/c").c_str(), (tree.root() + "/z/c").c_str()), 0);
    const auto placed = confined->place(c, "up", links);
    ASSERT_TRUE(placed);
    EXPECT_EQ(id_of(placed->dir.fd), tree.id("a/b"));
    ASSERT_EQ(::rename((tree.root() + "/z/c").c_str(), (tree.root() + "/a/b/c").c_str()), 0);
  }
  {
    SCOPED_TRACE("a wrong record is never taken (" + tree.mode() + ")");
    Dir c = at_c();
    c.ids[1] = FileId{1, 1};
    const auto placed = confined->place(c, "round", links);
    ASSERT_TRUE(placed);
    EXPECT_EQ(id_of(placed->dir.fd), tree.id("a/b"));
    EXPECT_EQ(placed->name, ".");
  }
}

// A Dir's names never hold "..": reach() refuses one, and a walk climbs it instead.
TEST(Confined, ReachRefusesDotDot) {
  const Tree tree;
  auto confined = Confined::open(tree.root(), false);
  ASSERT_TRUE(confined);
  const std::string_view names[] = {"a", "..", "a"};
  const auto reached = confined->reach(names);
  ASSERT_FALSE(reached);
  EXPECT_EQ(reached.error(), EINVAL);
  Dir dir = confined->root_dir();
  LinkBudget links;
  ASSERT_TRUE(confined->descend(dir, names, false, links));
  EXPECT_EQ(dir.path, "a");
  EXPECT_EQ(id_of(dir.fd), tree.id("a"));
}

struct Placing {
  const char* link;  // the text of root/a/link
  Verdict::Kind kind;
  const char* outside;  // for leaves_root: after the root's canonical parent ("" when not spelled)
};

// A place whose link leads out of the root is refused, with the absolute path the link names when
// it can be spelled so that the kernel resolves it as it resolves the link.
TEST(Confined, PlaceOutsideTheRootSaysWhereTheLinkLeads) {
  const Tree tree;
  auto confined = Confined::open(tree.root(), false);
  ASSERT_TRUE(confined);
  const std::string canonical = *canonical_path(tree.root());
  const std::string parent(split_last(canonical).parent);
  const Placing cases[] = {
      {"../../outside/.env", Verdict::Kind::leaves_root, "/outside/.env"},
      {"../a/up/../outside/.env", Verdict::Kind::leaves_root, ""},
      {"../../outside/", Verdict::Kind::leaves_root, ""},
      {"ABSOLUTE", Verdict::Kind::leaves_root, "/outside/.env"},
  };
  for (const Placing& c : cases) {
    SCOPED_TRACE(std::string(c.link) + " (" + tree.mode() + ")");
    const std::string text = std::string(c.link) == "ABSOLUTE" ? parent + "/outside/.env" : c.link;
    ::unlink((tree.root() + "/a/link").c_str());
    make_symlink(text, tree.root() + "/a/link");
    Dir a = confined->root_dir();
    LinkBudget links;
    const std::string_view names[] = {"a"};
    ASSERT_TRUE(confined->descend(a, names, false, links));
    const auto placed = confined->place(a, "link", links);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().kind, c.kind);
    EXPECT_EQ(placed.error().outside, *c.outside == '\0' ? "" : parent + c.outside);
  }
}

}  // namespace
}  // namespace kestrin::sys
