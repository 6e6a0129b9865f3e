// Registry: the directories a walk of a search root leaves out because their files are not the source's: the
 // repository's other working trees, its git directory and its submodules.
#pragma once

#include "sys/fd.hpp"
#include "sys/identity.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// At most this many entries of a repository's worktrees directory are read, and at most this many
// submodule paths taken. Each tree that git registers has a checkout of its own, so no real
// repository comes near it; a registry past it is not what it claims to be, and reading the rest
// (a few lookups each) would only make the run slower.
inline constexpr std::size_t kMaxRegistered = 10'000;

// The directories that a walk of `root` must not enter because they belong to root's repository
// but not to root: every working tree registered with it (the main one and the linked ones), its
// common git directory, and each submodule of the working tree that holds `root`. Found the way git
// finds them, from git's own files and without running git:
// 1. the repository: `root`'s canonical path, then each of its ancestors, the first that holds
//    ".git": a directory is the git directory; a file whose first line is "gitdir: PATH" names it,
//    PATH relative to the file's directory;
// 2. the common directory: the first line of "commondir" in the git directory (relative to it),
//    when there is that file, else the git directory itself;
// 3. linked working trees: for each entry ID of COMMON/worktrees, the first line of
//    COMMON/worktrees/ID/gitdir is the path of that tree's ".git" file (absolute, or relative to
//    COMMON/worktrees/ID); its directory is the working tree, when that ".git" is still there;
// 4. the main working tree: the common directory's parent, when the common directory (its
//    canonical path) is named ".git";
// 5. submodules: each `path` of a submodule section of ".gitmodules" at the top of the working
//    tree where step 1 found ".git", relative to that top, that holds ".git" (a file or a
//    directory: a populated submodule, as git tells one).
// These files come with the repository and are read as such: each is best effort and silent (a
// file that is missing, not a regular file, over 64 KiB or malformed adds nothing; past the first
// 10,000 entries of the worktrees directory, or the first 10,000 submodule paths, nothing more is
// read), and nothing is written. What they name is only looked up, never read (a directory with the
// number of every btrfs subvolume's root is opened, to ask which subvolume it is), so a hostile registry can only make
// the walk smaller. The result never holds `root` itself, "/" or root/.git (which the walk leaves out by its name); it
// holds what lies outside `root` too, which the walk meets where it is mounted below it.
std::vector<sys::DirectoryIdentity> other_trees(std::string_view root);

// The parts of the reading above that work on text, for the tests.

// The text of `contents` up to its first line feed, a carriage return before it left out.
std::string_view first_line(std::string_view contents);

// The git directory that a ".git" file's contents name: the rest of the first line after
// "gitdir: "; nothing when the line does not start so or names nothing.
std::optional<std::string_view> gitdir_in_file(std::string_view contents);

// The `path` values of the submodule sections of a ".gitmodules" file, in file order, read as git
// reads a configuration file: section and key names are not case-sensitive, a value may be quoted
// (the quotes dropped) and holds escapes (\\, \", \n, \t), and "#" or ";" outside quotes starts a
// comment. Lines that cannot be read are passed over.
std::vector<std::string> submodule_paths(std::string_view gitmodules);

}  // namespace kestrin
