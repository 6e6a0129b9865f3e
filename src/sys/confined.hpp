// Confined: the one walker of directory names, either as the kernel resolves them or held beneath a root it never
 // leaves.
#pragma once

#include "sys/fd.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::sys {

// A directory below a Confined root: a handle of it, and the names that lead to it from the root,
// none of which is a symbolic link (so that ".." among them means what it says).
struct Dir {
  int fd = -1;        // an O_PATH handle; owned by `holder`, or the root's
  Fd holder;          // empty when `fd` is the root's own handle
  std::string path;   // the names below the root, joined by "/"; "" for the root itself
  bool through_link = false;  // a symbolic link was followed on the way here
};

// The symbolic links one lookup may follow, like the kernel's 40 for one path: a destination's
// directories and the links at its own name draw on the same budget.
class LinkBudget {
public:
  // False once more than 40 links were asked for: the lookup fails with ELOOP.
  bool spend() { return left_-- > 0; }

private:
  int left_ = 40;
};

// Opens the directory `path` below `dir` as an O_PATH handle without following any symbolic link
// (ELOOP) and without ever leaving `dir`: a ".." that would climb above it is EXDEV, as the kernel's
// RESOLVE_BENEATH has it, so that a directory swapped for a link cannot lead elsewhere. One openat2
// call where the kernel allows it, else the same rules name by name.
Expected<Fd> open_beneath(int dir, std::string_view path);

// Holds a directory for the whole run and finds directories and files below it so that another
// process changing the tree meanwhile cannot lead a lookup out of it:
// - every name is looked up from a held handle with O_NOFOLLOW, never by a path the kernel walks
//   through links (a lookup from the root is one openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS)
//   where the kernel has it);
// - a symbolic link met on the way is read and followed by this code, which keeps track of where it
//   is and refuses (EXDEV) any link that would take it out of the root: relative links may climb
//   out and come back, and absolute ones are accepted when they name a place within the root's
//   canonical path;
// - ".." is never asked of the kernel: it is taken from the names that led to a directory, and that
//   directory's parent is looked up from the root again.
// A directory handed out stays the directory it was when it was found: moved elsewhere later by
// another process, it is still that directory.
//
// Directories are made the way `mkdir -p` makes them (mode 0777 under the umask, top-down), and
// fail as it does: what stands in the way of the last name (a file, a link to one, a dangling
// link) is EEXIST, of an earlier one ENOTDIR.
class Confined {
public:
  // Opens `root` (links and ".." on the way to it resolved as the kernel would: it is wherever the
  // user pointed) and holds it. With `create`, a missing root is made first with its missing
  // ancestors; `more_below` says the caller goes on to make names below the root, so that a file at
  // the root's own name stands in the way of an earlier name (ENOTDIR), not the last (EEXIST).
  static Expected<Confined> open(std::string_view root, bool create, bool more_below = false);

  int fd() const { return root_.get(); }
  const FileId& id() const { return id_; }
  // True when open() made the root itself.
  bool made() const { return made_; }

  // A Dir for the root itself, borrowing the root's handle.
  Dir root_dir() const { return Dir{root_.get(), Fd(), "", false}; }

  // Moves `dir` down through `names` one at a time, making each missing one with `create`. The names
  // are the caller's own and hold no ".." (one at the root is EXDEV); links met on the way are
  // followed within the root (EXDEV when one leads out), drawing on `links`. Returns whether the
  // directory it ends in was made by this walk. On failure `dir` is left somewhere on the way.
  Expected<bool> descend(Dir& dir, std::span<const std::string_view> names, bool create, LinkBudget& links) const;

  // The directory `path` (names joined by "/", none of them a link) below the root, looked up from
  // the root: one openat2 where the kernel allows it, else name by name. Links are refused (ELOOP
  // or ENOTDIR), so that the caller can fall back to descend().
  Expected<Dir> reach(std::string_view path) const;

  // Where the symbolic link `text`, found in `at`, leads: the directory holding its last name (a new
  // Dir, or a copy of `at`'s place borrowing its handle) and that name ("." when the text names a
  // directory by ".."). Nothing is made: a missing directory on the way is ENOENT, a file ENOTDIR.
  struct Followed {
    Dir dir;
    std::string name;
  };
  Expected<Followed> follow(const Dir& at, std::string_view text, LinkBudget& links) const;

private:
  friend class NameWalk;
  Confined(Fd root, FileId id, std::vector<std::string> canonical, bool canonical_known, bool made)
      : root_(std::move(root)),
        id_(id),
        canonical_(std::move(canonical)),
        canonical_known_(canonical_known),
        made_(made) {}

  Fd root_;
  FileId id_;
  // The root's canonical path as names, when it could be found and checked against the handle:
  // what absolute links and relative links that climb out are measured against. Without it such
  // links are refused.
  std::vector<std::string> canonical_;
  bool canonical_known_ = false;
  bool made_ = false;
};

// Opens `name` in `dir` with `flags`, adding O_NOFOLLOW (a link there is ELOOP), O_NOCTTY,
// O_NONBLOCK (no wait for a FIFO's other end) and O_CLOEXEC, and gives its fstat in `st`.
Expected<Fd> open_no_follow(int dir, const char* name, int flags, struct stat& st);

// Whether two looks at a name saw the same file: device and inode, and also type and change time,
// since a file removed and another made in its place often gets the inode number back at once.
bool same_file(const struct stat& a, const struct stat& b);

// The symbolic link `name` in `dir`: its text.
Expected<std::string> read_link(int dir, const char* name);

}  // namespace kestrin::sys
