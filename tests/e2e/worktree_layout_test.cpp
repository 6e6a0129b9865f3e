// Worktrees inside the repository: a whole-root search leaves out the working trees registered with
// the root's repository (wherever below the root they sit), its git directory and its submodules,
// because their files are not the source's; plain directories, nested clones and everything else
// are still searched. Every layout is a real repository built here with git.
#include "support/fs.hpp"
#include "support/git.hpp"
#include "support/mount_namespace.hpp"
#include "support/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrin::test {
namespace {

using List = std::vector<std::string>;

constexpr const char* kGit = kGitBinary;

// Runs git in `dir`; a failure ends the test with git's own message.
void git(const std::string& dir, const List& args) { git_in(dir, args); }

// `lines` with every "{W}" replaced by the workspace's path.
List in_workspace(List lines, const std::string& workspace) {
  for (std::string& line : lines) {
    for (std::size_t at; (at = line.find("{W}")) != std::string::npos;) {
      line.replace(at, 3, workspace);
    }
  }
  return lines;
}

// One layout: what `make` builds in the workspace, the run's arguments (paths below the
// workspace), and what the run must copy and leave in the target.
struct Layout {
  const char* name;
  std::function<void(const std::string& w)> make;
  List source_target_repo;  // --source, --target and, when given, --repo, below the workspace
  List copied;              // "Copied ..." lines, sorted
  List target_tree;         // describe_tree of the target afterwards, "{W}" standing for the workspace
};

// A main worktree "main" holding linked worktrees in the places tools put them, a plain directory
// named like them, and a new worktree to copy into. Each tree has its own dotenv files.
void nested_worktrees(const std::string& w) {
  init_repository(w + "/main");
  for (const std::string tree : {".worktrees/a", "tools/agents/worktrees/b", ".worktrees/new"}) {
    git(w + "/main", {"worktree", "add", "-q", "--detach", tree});
  }
  write_file(w + "/main/.env", "main\n", 0600);
  write_file(w + "/main/app/worktrees/.env", "a plain app/worktrees\n");
  write_file(w + "/main/.worktrees/notes/.env.notes", "a plain directory beside the worktrees\n");
  write_file(w + "/main/.worktrees/a/.env", "worktree a\n");
  write_file(w + "/main/.worktrees/a/deeper/.env.local", "worktree a, deeper\n");
  write_file(w + "/main/tools/agents/worktrees/b/.env", "worktree b\n");
}

const List kNestedCopied = {"Copied .env", "Copied .worktrees/notes/.env.notes", "Copied app/worktrees/.env"};
const List kNestedTarget = {
    "f .env 0600 main\n",
    "f .git 0644 gitdir: {W}/main/.git/worktrees/new\n",
    "d .worktrees/",
    "d .worktrees/notes/",
    "f .worktrees/notes/.env.notes 0644 a plain directory beside the worktrees\n",
    "f README 0644 readme\n",
    "d app/",
    "d app/worktrees/",
    "f app/worktrees/.env 0644 a plain app/worktrees\n",
};

// A source that is a linked worktree beside the main one and holds a worktree of its own; the main
// worktree, searched as the repository root, holds another.
void linked_source(const std::string& w) {
  init_repository(w + "/main");
  git(w + "/main", {"worktree", "add", "-q", "--detach", w + "/wt-a"});
  git(w + "/main", {"worktree", "add", "-q", "--detach", w + "/wt-a/nested/c"});
  git(w + "/main", {"worktree", "add", "-q", "--detach", ".worktrees/x"});
  git(w + "/main", {"worktree", "add", "-q", "--detach", w + "/new"});
  write_file(w + "/wt-a/.env", "source a\n");
  write_file(w + "/wt-a/nested/c/.env", "worktree c inside the source\n");
  write_file(w + "/wt-a/nested/.env.beside", "the source's own, beside c\n");
  write_file(w + "/main/.env", "main: the source's .env wins\n");
  write_file(w + "/main/only-main/.env.main", "main only\n");
  write_file(w + "/main/.worktrees/x/.env.x", "worktree x inside main\n");
}

// The bare layout: the repository in proj/.bare, proj/.git naming it, every worktree beside it.
void bare_layout(const std::string& w) {
  init_repository(w + "/origin");
  git(w, {"clone", "-q", "--bare", w + "/origin", w + "/proj/.bare"});
  write_file(w + "/proj/.git", "gitdir: ./.bare\n");
  git(w + "/proj", {"worktree", "add", "-q", "main", "main"});
  git(w + "/proj", {"worktree", "add", "-q", "-b", "feat", "feat"});
  write_file(w + "/proj/main/.env", "main\n");
  write_file(w + "/proj/main/api/.env.local", "main api\n", 0640);
  write_file(w + "/proj/.bare/.env", "in the object store\n");
  write_file(w + "/proj/.bare/hooks/.env.hook", "in the object store too\n");
  write_file(w + "/proj/shared/.env.shared", "the repository root's own\n");
}

// git writes these paths absolute; newer versions can write them relative, which reads the same.
void relative_registry(const std::string& w) {
  init_repository(w + "/main");
  for (const std::string tree : {".worktrees/a", ".worktrees/a/inner/b", ".worktrees/new"}) {
    git(w + "/main", {"worktree", "add", "-q", "--detach", tree});
  }
  for (const auto& [id, tree, up] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"a", ".worktrees/a", "../.."},
                                                                      {"b", ".worktrees/a/inner/b", "../../../.."},
                                                                      {"new", ".worktrees/new", "../.."}}) {
    write_file(w + "/main/.git/worktrees/" + id + "/gitdir", "../../../" + tree + "/.git\n");
    write_file(w + "/main/" + tree + "/.git", "gitdir: " + up + "/.git/worktrees/" + id + "\n");
  }
  write_file(w + "/main/.env", "main\n");
  write_file(w + "/main/.worktrees/a/.env.a", "source a\n");
  write_file(w + "/main/.worktrees/a/inner/b/.env", "worktree b inside a\n");
  write_file(w + "/main/.worktrees/a/inner/.env", "a's own, beside b\n");
}

// Registry entries that name nothing usable prune nothing: each tree they were about is searched.
void unusable_entries(const std::string& w) {
  init_repository(w + "/main");
  for (const std::string tree : {"fifo", "empty", "big", "gone", "good", "new"}) {
    git(w + "/main", {"worktree", "add", "-q", "--detach", ".worktrees/" + tree});
    if (tree != "new") write_file(w + "/main/.worktrees/" + tree + "/.env", "worktree " + tree + "\n");
  }
  const std::string entries = w + "/main/.git/worktrees/";
  ::unlink((entries + "fifo/gitdir").c_str());
  if (::mkfifo((entries + "fifo/gitdir").c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  write_file(entries + "empty/gitdir", "");
  write_file(entries + "big/gitdir", w + "/main/.worktrees/big/.git\n" + std::string(64 * 1024, '#') + "\n");
  remove_tree(w + "/main/.worktrees/gone");  // deleted without `git worktree remove`; a plain directory now
  write_file(w + "/main/.worktrees/gone/.env", "a plain directory where a worktree was\n");
  write_file(entries + "self/gitdir", w + "/main/.git\n");
  write_file(entries + "top/gitdir", "/.git\n");
  write_file(w + "/main/.env", "main\n");
}

// A submodule, which is a repository of its own, and a nested clone, which is just a directory.
void submodule_and_clone(const std::string& w) {
  init_repository(w + "/lib");
  init_repository(w + "/main");
  git(w + "/main", {"submodule", "add", "-q", "file://" + w + "/lib", "vendor/lib"});
  git(w + "/main", {"commit", "-q", "-m", "submodule"});
  git(w, {"clone", "-q", w + "/lib", w + "/main/tools/clone"});
  git(w + "/main", {"worktree", "add", "-q", "--detach", w + "/new"});
  write_file(w + "/main/.env", "main\n");
  write_file(w + "/main/vendor/lib/.env", "the submodule's own\n");
  write_file(w + "/main/tools/clone/.env", "a nested clone is searched\n");
}

TEST(WorktreeLayouts, OtherWorktreesGitDirectoriesAndSubmodulesAreNotTheSource) {
  if (::access(kGit, X_OK) != 0) GTEST_SKIP() << "git is not installed";
  const Layout layouts[] = {
      {"worktrees inside the main worktree, one level and deeper, without --repo",
       nested_worktrees,
       {"main", "main/.worktrees/new"},
       kNestedCopied,
       kNestedTarget},
      {"the same with --repo naming the main worktree",
       nested_worktrees,
       {"main", "main/.worktrees/new", "main"},
       kNestedCopied,
       kNestedTarget},
      {"a linked worktree as the source, holding another, with the main one as --repo",
       linked_source,
       {"wt-a", "new", "main"},
       {"Copied .env", "Copied nested/.env.beside", "Copied only-main/.env.main"},
       {"f .env 0644 source a\n", "f .git 0644 gitdir: {W}/main/.git/worktrees/new\n", "f README 0644 readme\n",
        "d nested/", "f nested/.env.beside 0644 the source's own, beside c\n", "d only-main/",
        "f only-main/.env.main 0644 main only\n"}},
      {"the bare layout with --repo at its root",
       bare_layout,
       {"proj/main", "proj/feat", "proj"},
       {"Copied .env", "Copied api/.env.local", "Copied shared/.env.shared"},
       {"f .env 0644 main\n", "f .git 0644 gitdir: {W}/proj/.bare/worktrees/feat\n", "f README 0644 readme\n", "d api/",
        "f api/.env.local 0640 main api\n", "d shared/", "f shared/.env.shared 0644 the repository root's own\n"}},
      {"registry paths written relative, the source a linked worktree",
       relative_registry,
       {"main/.worktrees/a", "main/.worktrees/new", "main"},
       {"Copied .env", "Copied .env.a", "Copied inner/.env"},
       {"f .env 0644 main\n", "f .env.a 0644 source a\n", "f .git 0644 gitdir: ../../.git/worktrees/new\n",
        "f README 0644 readme\n", "d inner/", "f inner/.env 0644 a's own, beside b\n"}},
      {"unusable registry entries: a FIFO, empty, over 64 KiB, a deleted worktree, the root itself, /",
       unusable_entries,
       {"main", "main/.worktrees/new"},
       {"Copied .env", "Copied .worktrees/big/.env", "Copied .worktrees/empty/.env", "Copied .worktrees/fifo/.env",
        "Copied .worktrees/gone/.env"},
       {"f .env 0644 main\n", "f .git 0644 gitdir: {W}/main/.git/worktrees/new\n", "d .worktrees/", "d .worktrees/big/",
        "f .worktrees/big/.env 0644 worktree big\n", "d .worktrees/empty/",
        "f .worktrees/empty/.env 0644 worktree empty\n", "d .worktrees/fifo/",
        "f .worktrees/fifo/.env 0644 worktree fifo\n", "d .worktrees/gone/",
        "f .worktrees/gone/.env 0644 a plain directory where a worktree was\n", "f README 0644 readme\n"}},
      {"a submodule is not entered, a nested clone is searched",
       submodule_and_clone,
       {"main", "new"},
       {"Copied .env", "Copied tools/clone/.env"},
       {"f .env 0644 main\n", "f .git 0644 gitdir: {W}/main/.git/worktrees/new\n",
        "f .gitmodules 0644 [submodule \"vendor/lib\"]\n\tpath = vendor/lib\n\turl = file://{W}/lib\n",
        "f README 0644 readme\n", "d tools/", "d tools/clone/", "f tools/clone/.env 0644 a nested clone is searched\n",
        "d vendor/", "d vendor/lib/"}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir w;
    layout.make(w.path());
    List args = {"--source", w / layout.source_target_repo[0], "--target", w / layout.source_target_repo[1]};
    if (layout.source_target_repo.size() > 2) {
      args.insert(args.end(), {"--repo", w / layout.source_target_repo[2]});
    }
    const RunResult r = run({.args = args});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(copied_lines(r, layout.copied.size()), layout.copied);
    EXPECT_EQ(describe_tree(w / layout.source_target_repo[1]), in_workspace(layout.target_tree, w.path()));
  }
}

// Copying into a new worktree leaves its submodule directory empty, so git can still fill it.
TEST(WorktreeLayouts, SubmoduleInTheTargetCanStillBeInitialised) {
  if (::access(kGit, X_OK) != 0) GTEST_SKIP() << "git is not installed";
  TempDir w;
  submodule_and_clone(w.path());
  const RunResult r = run({.args = {"--quiet", "--source", w / "main", "--target", w / "new"}});
  ASSERT_EQ(r.status, 0) << r.err;
  git(w / "new", {"submodule", "update", "-q", "--init"});
  EXPECT_EQ(read_file(w / "new/vendor/lib/README"), "readme\n");
  EXPECT_FALSE(exists(w / "new/vendor/lib/.env"));
}

// A worktree or a target with a file system mounted on it is listed under the inode of the
// directory the mount covers; it is recognised all the same, however the target is spelled, and a
// run repeated changes nothing.
TEST(WorktreeLayouts, MountPointsAreRecognisedWhereTheyAreMounted) {
  if (::access(kGit, X_OK) != 0) GTEST_SKIP() << "git is not installed";
  TempDir w;
  init_repository(w / "main");
  make_dirs(w / "main/.worktrees/mounted");
  make_dirs(w / "main/wt");
  make_dirs(w / "main/app");
  make_symlink("wt", w / "main/link-to-wt");
  std::string why_not;
  const auto ns = MountNamespace::make("mount -t tmpfs kestrin-test \"$1\" && mount -t tmpfs kestrin-test \"$2\"",
                                       {w / "main/.worktrees/mounted", w / "main/wt"}, why_not);
  if (!ns) GTEST_SKIP() << why_not;
  const RunResult added = ns->run_in(
      kGit, git_words(w / "main", {"worktree", "add", "-q", "--detach", ".worktrees/mounted"}), git_environment());
  ASSERT_EQ(added.status, 0) << added.err;
  write_file(w / "main/.env", "main\n");
  write_file(w / "main/app/.env.app", "app\n");
  write_file(ns->view(w / "main/.worktrees/mounted/.env"), "the mounted worktree's own\n");

  const List expected = {"f .env 0644 main\n", "d app/", "f app/.env.app 0644 app\n"};
  for (const std::string target : {"main/app/../wt", "main/link-to-wt"}) {
    SCOPED_TRACE(target);
    for (int round = 0; round < 3; ++round) {
      const RunResult r = ns->run_kestrin({"--source", w / "main", "--target", w / target});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(copied_lines(r, 2), (List{"Copied .env", "Copied app/.env.app"}));
      EXPECT_EQ(describe_tree(ns->view(w / "main/wt")), expected) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kestrin::test
