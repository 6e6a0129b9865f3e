/*
 * Checks the dotenv name rule, the comparison of directories, the choice of search roots, and the
 * Walker that whole-root searches run on. The tests build real trees in temporary directories and
 * compare what the functions report with what was made there. Walker tests share one mount table
 * and follow one pattern: call next() until it gives null, then look at error(), since null alone
 * does not tell a finished walk from a failed one.
 */
#include "discovery/discovery.hpp"
#include "discovery/walker.hpp"
#include "support/fs.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace kestrin {
namespace {

using test::TempDir;

// A function-local static: read on the first call and kept until the process ends, so it outlives
// the walkers that are handed a reference to it.
const sys::MountTable& mounts() {
  static const sys::MountTable table = sys::MountTable::read();
  return table;
}

TEST(EnvFileName, RuleComparesBytes) {
  struct Case {
    std::string_view name;
    bool matches;
  };
  // The edges of the rule: ".env." passes because its five bytes are more than four and start with
  // ".env.", while ".envrc" fails for want of the second dot. The name that is not UTF-8 passes
  // because bytes are compared, not text.
  const Case cases[] = {
      {".env", true},        {".env.local", true},    {".env.production.local", true},
      {".env.", true},       {".env.\xff\xfe", true}, {".envrc", false},
      {".env-local", false}, {".ENV", false},         {"env", false},
      {"app.env", false},    {".en", false},          {"", false},
      {" .env", false},      {".env ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_env_file_name(c.name), c.matches) << c.name;
  }
}

TEST(SameDirectory, ComponentsFirstThenCanonicalPaths) {
  TempDir dir;
  test::make_dirs(dir / "repo/sub");
  test::make_symlink(dir / "repo", dir / "link");
  const std::string repo = dir / "repo";
  EXPECT_TRUE(same_directory(repo, repo + "/"));
  EXPECT_TRUE(same_directory(repo, dir.path() + "//repo/."));
  EXPECT_TRUE(same_directory(repo, repo + "/sub/.."));  // equal once resolved
  EXPECT_TRUE(same_directory(repo, dir / "link"));
  EXPECT_FALSE(same_directory(repo, repo + "/sub"));
  // A path that does not exist cannot be resolved: the answer is only "different".
  EXPECT_FALSE(same_directory(repo, dir / "missing"));
  // Neither path can be resolved, but their components are equal, which is decided before any
  // resolving.
  EXPECT_TRUE(same_directory(dir / "missing", dir / "missing/"));
}

TEST(SearchRoots, RepositoryRootAddedOnlyWhenDifferent) {
  TempDir dir;
  test::make_dirs(dir / "src");
  test::make_dirs(dir / "repo");
  test::make_symlink(dir / "src", dir / "src-link");
  EXPECT_EQ(search_roots(dir / "src", std::nullopt), std::vector<std::string>{dir / "src"});
  EXPECT_EQ(search_roots(dir / "src", dir / "src/"), std::vector<std::string>{dir / "src"});
  // The link differs by components and is dropped only because it resolves to the source root.
  EXPECT_EQ(search_roots(dir / "src", dir / "src-link"), std::vector<std::string>{dir / "src"});
  EXPECT_EQ(search_roots(dir / "src", dir / "repo"), (std::vector<std::string>{dir / "src", dir / "repo"}));
  // A root that cannot be resolved counts as different, so it stays in the list.
  EXPECT_EQ(search_roots(dir / "src", dir / "gone"), (std::vector<std::string>{dir / "src", dir / "gone"}));
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..", as descriptor entries are plain numbers.
    count += e->d_name[0] != '.';
  }
  ::closedir(d);
  return count - 1;  // the listing's own descriptor
}

// A tree 25 levels deep whose every level also holds two files and a sibling directory with a
// file, so that the walk has to come back into directories whose handles it gave up.
std::set<std::string> build_deep_tree(const std::string& root) {
  // "." stands for the root itself. With five names added per level, the set ends with 1 + 25 * 5
  // = 126 entries.
  std::set<std::string> expected{"."};
  std::string relative;
  for (int level = 0; level < 25; ++level) {
    const std::string here = relative.empty() ? "" : relative + "/";
    for (const std::string name : {"f1", "f2", "side", "side/g"}) {
      expected.insert(here + name);
    }
    test::write_file(root + "/" + here + "f1", "");
    test::write_file(root + "/" + here + "f2", "");
    test::write_file(root + "/" + here + "side/g", "");
    relative = here + "d" + std::to_string(level);
    expected.insert(relative);
    test::make_dirs(root + "/" + relative);
  }
  return expected;
}

TEST(Walker, ReportsEveryEntryOnceWithAtMostTenHandles) {
  TempDir dir;
  const std::string root = dir / "tree";
  const std::set<std::string> expected = build_deep_tree(root);
  // Taken before the walker exists, so that whatever it opens counts as its own.
  const std::size_t baseline = open_descriptors();

  Walker walker(root, mounts());
  std::set<std::string> seen;
  std::set<std::string> directories_seen;
  std::size_t most_open = 0;
  while (const WalkEntry* entry = walker.next()) {
    most_open = std::max(most_open, open_descriptors() - baseline);
    // Cuts the root off the path: nothing is left for the root, which becomes ".", and "/d0/f1"
    // becomes "d0/f1".
    std::string relative = walker.entry_path().substr(root.size());
    relative = relative.empty() ? "." : relative.substr(1);
    EXPECT_TRUE(seen.insert(relative).second) << "reported twice: " << relative;
    // A directory's own entry comes before its contents.
    const std::size_t slash = relative.rfind('/');
    if (slash != std::string::npos) {
      EXPECT_TRUE(directories_seen.count(relative.substr(0, slash))) << relative;
    }
    if (entry->type == EntryType::directory) {
      directories_seen.insert(relative);
    }
    EXPECT_EQ(std::string_view(entry->name),
              relative == "." ? "tree" : relative.substr(slash == std::string::npos ? 0 : slash + 1));
  }
  EXPECT_FALSE(walker.error().has_value());
  EXPECT_EQ(seen, expected);
  EXPECT_LE(most_open, Walker::kMaxOpenDirectories);
  // The lower bound shows that the tree is deep enough to push the walker to its limit; without it
  // the check above could pass on a shallow walk.
  EXPECT_GE(most_open, Walker::kMaxOpenDirectories - 1);
  // The walker is still alive here, so its handles must be given up by the end of the walk, not by
  // its destructor.
  EXPECT_EQ(open_descriptors(), baseline);
}

TEST(Walker, PrunedDirectoryIsNeverOpened) {
  TempDir dir;
  test::write_file(dir / "r/skip/inner", "");
  test::write_file(dir / "r/keep/inner", "");
  Walker walker(dir / "r", mounts());
  std::set<std::string> seen;
  while (const WalkEntry* entry = walker.next()) {
    seen.insert(std::string(entry->name));
    if (std::string_view(entry->name) == "skip") {
      // Removing the directory now would make opening it fail: pruning must avoid the attempt.
      test::remove_tree(dir / "r/skip");
      walker.prune();
    }
  }
  EXPECT_FALSE(walker.error().has_value());
  // "inner" is in both directories and the set merges them, so it is the missing error above that
  // shows "skip" was not opened.
  EXPECT_EQ(seen, (std::set<std::string>{"r", "skip", "keep", "inner"}));
}

TEST(Walker, LinksBelowTheRootAreReportedNotFollowed) {
  TempDir dir;
  test::write_file(dir / "elsewhere/.env", "x");
  test::make_dirs(dir / "r");
  test::make_symlink(dir / "elsewhere", dir / "r/dir-link");
  test::make_symlink(dir / "elsewhere/.env", dir / "r/file-link");
  test::make_symlink(dir / "nothing", dir / "r/dangling");
  test::make_symlink(dir / "r", dir / "root-link");

  // The root is itself a link: it is reported as a symlink, yet its contents are walked, and their
  // paths keep the link's spelling.
  Walker walker(dir / "root-link", mounts());
  std::map<std::string, std::pair<EntryType, bool>> seen;
  while (const WalkEntry* entry = walker.next()) {
    seen[walker.entry_path()] = {entry->type, walker.resolves_to_regular_file()};
  }
  const std::string root = dir / "root-link";
  EXPECT_FALSE(walker.error().has_value());
  // No path below "dir-link" appears, although the directory it points to holds a file. The flag
  // is true only for the link that ends at a regular file, not for one to a directory or to
  // nothing.
  const std::map<std::string, std::pair<EntryType, bool>> expected{
      {root, {EntryType::symlink, false}},
      {root + "/dir-link", {EntryType::symlink, false}},
      {root + "/file-link", {EntryType::symlink, true}},
      {root + "/dangling", {EntryType::symlink, false}},
  };
  EXPECT_EQ(seen, expected);
}

TEST(Walker, MissingRootIsAnErrorNamingIt) {
  TempDir dir;
  Walker walker(dir / "missing", mounts());
  // The first call already gives null, as the root itself cannot be reported.
  EXPECT_EQ(walker.next(), nullptr);
  ASSERT_TRUE(walker.error().has_value());
  EXPECT_EQ(walker.error()->message,
            "IO error for operation on " + (dir / "missing") + ": No such file or directory (os error 2)");
  EXPECT_EQ(walker.error()->error, ENOENT);
}

}  // namespace
}  // namespace kestrin
