// Registry: the directories a walk of a search root leaves out because their files are not the source's: the
 // repository's other working trees, its git directory and its submodules.
#pragma once

#include "sys/fd.hpp"
#include "sys/identity.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrin {

// A directory as a walk meets it: its identity, and the inode number that the listing of the
// directory holding it shows under its name. The two numbers differ for a mount point, whose
// listing shows the inode of the directory it covers.
struct KnownDirectory {
  sys::FileId id;
  ino_t listed = 0;
  // It lies, not as a mount point, on a file system whose listings may show other numbers than
  // stat's (sys::listings_show_inodes).
  bool inexact_listings = false;
};

// The numbers that listings show for directories, each listing read once and kept: many places
// that a registry names may share one parent, which may be large.
class ParentListings {
public:
  // The inode number that the listing of the directory holding `path` shows for it; nothing when
  // that directory cannot be listed or the name is not a directory in it, or when `path` does not
  // lie strictly below `within` (a canonical path; "" for anywhere): what a repository's files name
  // is looked up, but only listed where the walk would list it anyway.
  std::optional<ino_t> listed_inode(std::string_view path, std::string_view within);

  // The type of the file system holding the directory `found` at `path`, asked once per device;
  // 0 (no known type) when it cannot be learned.
  long file_system_type(std::string_view path, const sys::DirectoryIdentity& found);

  // Where a walk of `within` (a canonical path) enters the file system holding the directory at
  // `path`: the nearest mount point at or above it and strictly below `within`, found once per
  // device; nothing when there is none (the walk starts on that file system) or it cannot be found.
  std::optional<KnownDirectory> mount_entered(std::string_view path, std::string_view within);

private:
  static void list(std::string_view dir_path, std::unordered_map<std::string, ino_t>& names);

  std::unordered_map<std::string, std::unordered_map<std::string, ino_t>> listings_;  // by canonical path
  std::vector<std::pair<dev_t, long>> types_;  // by device
  std::vector<std::pair<dev_t, std::optional<KnownDirectory>>> entered_;  // by device
};

// The directory at `path` (links followed), as a walk meets it; nothing when it is not a
// directory or cannot be looked at. Where the listing that holds it may show it under another
// number (sys::listed_under_another_number: a mount point, a btrfs subvolume, a file system whose
// listings may show other numbers), finding that number means listing the directory that holds it,
// through `listings`: with `within` given, that is done only when `path` lies below `within` (a
// canonical path), and otherwise the directory is known by its own number.
std::optional<KnownDirectory> known_directory(std::string_view path, std::string_view within, ParentListings& listings);
std::optional<KnownDirectory> known_directory(std::string_view path, std::string_view within = {});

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
// read), and nothing is written. What they name is only looked up, never opened or read, but for
// the listing, inside `root`, of the parent of a directory listed under another number (each such
// parent once), which the walk lists anyway. So a hostile registry can only make the walk smaller. The result never
// holds `root` itself, "/" or root/.git (which the walk leaves out by its name); what lies outside `root` is harmless,
// since the walk never meets it.
//
// A walk trusts the numbers in the listings of a file system that shows stat's (ext4, tmpfs, ...),
// and so would take a file system of another kind mounted below it for the same. Where a directory
// found lies on such another file system, the mount point through which the walk enters it (see
// ParentListings::mount_entered) is added to `entered`, when given, so that the walk can look at
// the numbers there.
std::vector<KnownDirectory> other_trees(std::string_view root, std::vector<KnownDirectory>* entered = nullptr);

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
