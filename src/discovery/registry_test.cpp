// The registry reader: which directories git's own files name, read from hand-made registries (the
// end-to-end tests build real repositories with git), and the text rules of those files.
#include "discovery/registry.hpp"

#include "support/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrin {
namespace {

using List = std::vector<std::string>;

TEST(RegistryText, FirstLineAndGitdirFile) {
  EXPECT_EQ(first_line("a\nb\n"), "a");
  EXPECT_EQ(first_line("a\r\nb"), "a");
  EXPECT_EQ(first_line("no line feed"), "no line feed");
  EXPECT_EQ(first_line(""), "");
  EXPECT_EQ(first_line("\nsecond"), "");

  struct Case {
    std::string contents;
    std::optional<std::string_view> named;
  };
  const Case cases[] = {
      {"gitdir: /r/.git/worktrees/a\n", "/r/.git/worktrees/a"},
      {"gitdir: ../.bare", "../.bare"},
      {"gitdir: ./.bare\r\n", "./.bare"},
      {"gitdir: with space/x\nignored: second line", "with space/x"},
      {"gitdir: ", std::nullopt},
      {"gitdir:/x", std::nullopt},
      {"GITDIR: /x", std::nullopt},
      {" gitdir: /x", std::nullopt},
      {"", std::nullopt},
      {"\ngitdir: /x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gitdir_in_file(c.contents), c.named) << c.contents;
  }
}

TEST(RegistryText, SubmodulePathsAreReadAsGitReadsItsConfiguration) {
  struct Case {
    std::string text;
    List paths;
  };
  const Case cases[] = {
      {"[submodule \"lib\"]\n\tpath = vendor/lib\n\turl = file:///x\n", {"vendor/lib"}},
      {"[submodule \"a\"]\npath=a\n[submodule \"b\"]\n  path =  b  \n", {"a", "b"}},
      {"[submodule \"q\"]\n\tpath = \"with space\"\n", {"with space"}},
      {"[submodule \"q\"]\n\tpath = \"a\\\"b\\\\c\"\n", {"a\"b\\c"}},
      {"[submodule \"q\"]\n\tpath = x # a comment\n\tpath = y;another\n", {"x", "y"}},
      {"[submodule \"q\"]\n\tpath = \"x # kept\"\n", {"x # kept"}},
      {"[submodule \"q\"]\n\tpath = two  words\n", {"two  words"}},
      {"[Submodule \"q\"]\n\tPATH = upper\n", {"upper"}},
      {"[submodule.old]\n\tpath = old/form\n", {"old/form"}},
      {"[submodule \"name ] with bracket\"]\n\tpath = p\n", {"p"}},
      {"[submodule \"q\"] path = same-line\n", {"same-line"}},
      {"[submodule \"q\"]\r\n\tpath = crlf\r\n", {"crlf"}},
      // Not a submodule's path: another section's, another key, a comment, a malformed value.
      {"[core]\n\tpath = no\n[submodule \"q\"]\n\tpath = yes\n", {"yes"}},
      {"path = before any section\n", {}},
      {"[submodule \"q\"]\n\tpaths = no\n\tpath\n\t# path = no\n\t; path = no\n", {}},
      {"[submodule \"q\"]\n\tpath = \"unclosed\n\tpath = bad\\q\n\tpath = ok\n", {"ok"}},
      {"[submodule \"q\"\n\tpath = header-unclosed\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(submodule_paths(c.text), c.paths) << c.text;
  }
}

// Every directory below `base`, by identity, named by its path below it (links not followed).
std::map<std::pair<dev_t, ino_t>, std::string> directories_below(const std::string& base) {
  std::map<std::pair<dev_t, ino_t>, std::string> names;
  std::function<void(const std::string&)> visit = [&](const std::string& relative) {
    const std::string dir = relative.empty() ? base : base + "/" + relative;
    for (const std::string& name : test::listing(dir)) {
      const std::string child = relative.empty() ? name : relative + "/" + name;
      struct stat st {};
      if (::lstat((base + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        names[{st.st_dev, st.st_ino}] = child;
        visit(child);
      }
    }
  };
  visit("");
  return names;
}

// The inode number that the listing of `dir` shows for `name`; 0 when it is not there.
ino_t listed_inode(const std::string& dir, const std::string& name) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    return 0;
  }
  ino_t found = 0;
  while (const dirent* entry = ::readdir(stream)) {
    if (name == entry->d_name) {
      found = entry->d_ino;
    }
  }
  ::closedir(stream);
  return found;
}

// What other_trees(root) finds, as paths below `base`, sorted; "<elsewhere>" for a directory
// outside it. Each found below the root is known by the number its parent's listing shows.
List found_below(const std::string& base, const std::string& root) {
  const auto names = directories_below(base);
  List found;
  for (const sys::DirectoryIdentity& known : other_trees(root)) {
    const auto at = names.find({known.id.dev, known.id.ino});
    found.push_back(at == names.end() ? "<elsewhere>" : at->second);
    const std::string path = base + "/" + found.back();
    if (at != names.end() && path.starts_with(root + "/")) {
      const std::size_t slash = path.rfind('/');
      EXPECT_EQ(known.listed, listed_inode(path.substr(0, slash), path.substr(slash + 1))) << found.back();
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

void make_fifo(const std::string& path) {
  test::make_dirs(path.substr(0, path.rfind('/')));
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

// A main working tree "main" (".git" a directory) with a registry entry for each linked tree
// `name` whose ".git" file is at `main/<name>/.git`, written as git writes them.
void main_with_linked(const std::string& base, const List& names) {
  test::make_dirs(base + "/main/.git/objects");
  for (const std::string& name : names) {
    const std::string id = name.substr(name.rfind('/') + 1);
    test::write_file(base + "/main/.git/worktrees/" + id + "/gitdir", base + "/main/" + name + "/.git\n");
    test::write_file(base + "/main/.git/worktrees/" + id + "/commondir", "../..\n");
    test::write_file(base + "/main/" + name + "/.git", "gitdir: " + base + "/main/.git/worktrees/" + id + "\n");
  }
}

TEST(OtherTrees, NamesTheRegisteredTreesTheGitDirectoryAndSubmodules) {
  struct Case {
    const char* name;
    std::function<void(const std::string& base)> make;
    std::string root;  // below base
    List found;        // below base
  };
  const Case cases[] = {
      {"no repository anywhere up", [](const std::string& base) { test::make_dirs(base + "/plain"); }, "plain", {}},
      // The root's own .git the walk leaves out by its name: an ordinary tree has nothing to look up.
      {"a main tree alone: nothing", [](const std::string& base) { main_with_linked(base, {}); }, "main", {}},
      {"linked trees inside the main one, at any depth",
       [](const std::string& base) {
         main_with_linked(base, {".worktrees/a", "tools/agents/worktrees/b"});
       },
       "main",
       {"main/.worktrees/a", "main/tools/agents/worktrees/b"}},
      {"a linked tree as the root: its repository is found through its .git file",
       [](const std::string& base) {
         main_with_linked(base, {".worktrees/a", ".worktrees/a/nested/c"});
       },
       "main/.worktrees/a",
       {"main", "main/.git", "main/.worktrees/a/nested/c"}},
      {"a subdirectory as the root: the repository is found above it",
       [](const std::string& base) {
         main_with_linked(base, {"sub/wt"});
         test::make_dirs(base + "/main/sub/other");
       },
       "main/sub",
       {"main", "main/.git", "main/sub/wt"}},
      {"relative paths in the registry and in .git files",
       [](const std::string& base) {
         test::make_dirs(base + "/main/.git/objects");
         test::write_file(base + "/main/.git/worktrees/a/gitdir", "../../../.worktrees/a/.git\n");
         test::write_file(base + "/main/.git/worktrees/a/commondir", "../..\n");
         test::write_file(base + "/main/.worktrees/a/.git", "gitdir: ../../.git/worktrees/a\n");
         test::write_file(base + "/main/.git/worktrees/b/gitdir", "../../../deep/b/.git\n");
         test::write_file(base + "/main/deep/b/.git", "gitdir: ../../.git/worktrees/b\n");
       },
       "main/.worktrees/a",
       {"main", "main/.git", "main/deep/b"}},
      {"the bare layout: the root's .git names the repository beside the trees",
       [](const std::string& base) {
         test::make_dirs(base + "/proj/.bare/objects");
         test::write_file(base + "/proj/.git", "gitdir: ./.bare\n");
         for (const std::string tree : {"main", "feat"}) {
           test::write_file(base + "/proj/.bare/worktrees/" + tree + "/gitdir", base + "/proj/" + tree + "/.git\n");
           test::write_file(base + "/proj/" + tree + "/.git", "gitdir: " + base + "/proj/.bare/worktrees/" + tree);
         }
       },
       "proj",
       {"proj/.bare", "proj/feat", "proj/main"}},
      {"populated submodules of the root's tree; not those named outside it or absolutely",
       [](const std::string& base) {
         main_with_linked(base, {});
         test::write_file(base + "/main/vendor/lib/.git", "gitdir: ../../.git/modules/lib\n");
         test::make_dirs(base + "/main/with space/.git");
         test::make_dirs(base + "/abs/.git");
         test::write_file(base + "/main/.gitmodules",
                          "[submodule \"lib\"]\n\tpath = vendor/lib\n\turl = x\n"
                          "[submodule \"s\"]\n\tpath = \"with space\"\n"
                          "[submodule \"gone\"]\n\tpath = not/there\n"
                          "[submodule \"abs\"]\n\tpath = " +
                              base + "/abs\n");
       },
       "main",
       {"main/vendor/lib", "main/with space"}},
      // A submodule turned into a plain directory, with .gitmodules not cleaned up; and one not
      // populated (empty): neither holds ".git", so both are ordinary directories.
      {"a path that .gitmodules names without a .git in it",
       [](const std::string& base) {
         main_with_linked(base, {});
         test::write_file(base + "/main/plain/.env", "a=1\n");
         test::make_dirs(base + "/main/unpopulated");
         test::make_dirs(base + "/main/linked");
         test::make_symlink("../elsewhere/.git", base + "/main/linked/.git");
         test::make_dirs(base + "/main/elsewhere/.git");
         test::write_file(base + "/main/.gitmodules",
                          "[submodule \"plain\"]\n\tpath = plain\n"
                          "[submodule \"unpopulated\"]\n\tpath = unpopulated\n"
                          "[submodule \"linked\"]\n\tpath = linked\n");
       },
       "main",
       {"main/linked"}},
      {"a .git directory found first wins over a repository further up",
       [](const std::string& base) {
         main_with_linked(base, {"nested-clone/wt"});
         const std::string clone = base + "/main/nested-clone";
         test::write_file(clone + "/.git/worktrees/own/gitdir", clone + "/own/.git\n");
         test::write_file(clone + "/own/.git", "gitdir: " + clone + "/.git/worktrees/own\n");
       },
       "main/nested-clone",
       {"main/nested-clone/own"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.make(dir.path());
    List found = found_below(dir.path(), dir / c.root);
    if (c.found.empty() && std::string(c.name).starts_with("no repository")) {
      // The temporary directory may itself lie in a checkout (a build directory inside the
      // source tree), whose trees are then rightly named; none of them lies below the root here.
      std::erase(found, "<elsewhere>");
    }
    EXPECT_EQ(found, c.found);
  }
}

// Registry files are best effort: whatever is wrong with one, it adds nothing (its tree is searched
// like any directory), the others still count, and nothing waits.
TEST(OtherTrees, UnusableRegistryEntriesAddNothing) {
  test::TempDir dir;
  const std::string base = dir.path();
  main_with_linked(base, {"good", "fifo", "empty", "big", "gone", "not-a-dir"});
  const std::string entries = base + "/main/.git/worktrees/";
  ::unlink((entries + "fifo/gitdir").c_str());
  make_fifo(entries + "fifo/gitdir");
  test::write_file(entries + "empty/gitdir", "");
  test::write_file(entries + "big/gitdir", base + "/main/big/.git\n" + std::string(64 * 1024, '#'));
  ::unlink((base + "/main/gone/.git").c_str());  // the tree was deleted; a plain directory is there now
  test::write_file(entries + "not-a-dir/gitdir", base + "/main/not-a-dir/.git/x\n");
  test::write_file(entries + "self/gitdir", base + "/main/.git\n");
  test::write_file(entries + "top/gitdir", "/.git\n");
  test::write_file(entries + "nothing/gitdir", "\n" + base + "/main/good/.git\n");
  test::write_file(entries + "loose-file", base + "/main/good/.git\n");
  make_fifo(entries + "fifo-entry");
  EXPECT_EQ(found_below(base, base + "/main"), List{"main/good"});

  // An unusable .git, commondir or worktrees directory: the rest of the registry goes on.
  test::TempDir other;
  main_with_linked(other.path(), {"wt"});
  test::write_file(other / "main/.git/commondir", std::string(64 * 1024 + 1, '.'));
  EXPECT_EQ(found_below(other.path(), other / "main"), List{"main/wt"});
  make_fifo(other / "main/wt/.gitmodules");
  test::remove_tree(other / "main/.git/worktrees");
  make_fifo(other / "main/.git/worktrees");
  EXPECT_EQ(found_below(other.path(), other / "main"), List{});
  test::TempDir fifo_git;
  make_fifo(fifo_git / "root/.git");
  EXPECT_EQ(found_below(fifo_git.path(), fifo_git / "root"), List{});
  test::TempDir big_git;
  test::write_file(big_git / "root/.git", "gitdir: x\n" + std::string(64 * 1024, '#'));
  test::make_dirs(big_git / "root/x");
  EXPECT_EQ(found_below(big_git.path(), big_git / "root"), List{});
  test::write_file(big_git / "root/.git", "gitdir: x\n");
  EXPECT_EQ(found_below(big_git.path(), big_git / "root"), List{"root/x"});
}

}  // namespace
}  // namespace kestrin
