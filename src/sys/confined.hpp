// Confined: the one walker of directory names, as the kernel resolves them or held beneath a root it never leaves.
#pragma once

#include "sys/fd.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::sys {

// Why a walk below a Confined root did not get where it was sent: an errno, or a verdict no errno names.
struct Verdict {
  enum class Kind {
    system,       // `error` holds the errno
    leaves_root,  // a symbolic link, or a ".." of the caller's, leads out of the root
    changed,      // another process changed a name between two looks at it
  };
  Kind kind = Kind::system;
  int error = 0;
  // For leaves_root from the link at a place's own name: the absolute path its text names, spelled
  // so that the kernel would resolve it as it resolves the link; "" when it cannot be.
  std::string outside;

  static Verdict system(int err) { return {Kind::system, err, {}}; }
  bool operator==(const Verdict&) const = default;
};

template <typename T>
using Walked = std::expected<T, Verdict>;

// A directory below a Confined root: a handle of it, and the names that lead to it from the root,
// none of them a symbolic link or "..", so that a link's ".." can climb by them.
struct Dir {
  int fd = -1;       // an O_PATH handle; owned by `holder`, or the root's
  Fd holder;         // empty when `fd` is borrowed
  std::string path;  // the names below the root, joined by "/"; "" for the root itself
  // One per name of `path`: the identity of the directory it leads to, where the walk looked
  // (FileId{} elsewhere). A handle's own ".." is taken only when it is the directory recorded here.
  std::vector<FileId> ids;
  // Made by this run. The run's search does not come back into a directory it has left, so a name
  // below this one that the run has not asked for yet does not exist: it is made without looking
  // first. A wrong guess (another process, or a second root or location making the same path) costs
  // one failed mkdirat, after which the name is looked up like any other.
  bool made = false;
};

// What a name below the root comes to once the symbolic links at it are followed: the directory
// that holds the last name, that name, and what stands there (nothing when the name is free).
struct Place {
  Dir dir;  // for its handle only: where it borrows the handle it was asked from, no names are kept
  std::string name;
  std::optional<struct stat> existing;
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
// (ELOOP) and without ever leaving `dir` (EXDEV, as the kernel's RESOLVE_BENEATH has it). One
// openat2 call where the kernel allows it, else the same rules name by name.
Expected<Fd> open_beneath(int dir, std::string_view path);

// Holds a directory for the whole run and finds directories and files below it so that another
// process changing the tree meanwhile cannot lead a lookup out of it:
// - every name is looked up from a held handle with O_NOFOLLOW, never by a path the kernel walks
//   through links (a lookup from the root is one openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS)
//   where the kernel has it);
// - a symbolic link met on the way is read and followed by this code, which keeps track of where it
//   is and refuses any link that would take it out of the root (leaves_root): relative links may
//   climb out and come back, and absolute ones are accepted when they name a place within the
//   root's canonical path;
// - a ".." takes the handle's own parent only when that is the directory recorded on the way down,
//   else the parent is looked up from the root by the names that led there; so a ".." costs a
//   bounded number of lookups wherever a directory lies.
// A directory handed out stays the directory it was when it was found: moved elsewhere later by
// another process, it is still that directory.
//
// Directories are made the way `mkdir -p` makes them (mode 0777 under the umask, top-down), and
// fail as it does: a file or a link to one in the way of the last name is EEXIST, of an earlier
// one ENOTDIR; a dangling link is EEXIST wherever it stands (mkdir finds the name taken).
class Confined {
public:
  // Opens `root` (links and ".." on the way to it resolved as the kernel would: it is wherever the
  // user pointed) and holds it. With `create`, a missing root is made first with its missing
  // ancestors; `more_below` says the caller goes on to make names below the root, so that a file at
  // the root's own name stands in the way of an earlier name (ENOTDIR), not the last (EEXIST).
  static Expected<Confined> open(std::string_view root, bool create, bool more_below = false);

  const FileId& id() const { return id_; }
  // True when open() made the root itself.
  bool made() const { return made_; }

  // A Dir for the root itself, borrowing the root's handle.
  Dir root_dir() const { return Dir{root_.get(), Fd(), "", {}, made_}; }

  // Moves `dir` down through `names` one at a time, making each missing one with `create`. A ".."
  // among them climbs, and at the root leaves it; links met on the way are followed within the
  // root, drawing on `links`. On failure `dir` is left somewhere on the way.
  Walked<void> descend(Dir& dir, std::span<const std::string_view> names, bool create, LinkBudget& links) const;

  // The directory `names` lead to below the root, looked up from the root: one openat2 where the
  // kernel allows it, else name by name. Links are refused (ELOOP or ENOTDIR) and so is a ".."
  // (EINVAL), so that the caller can fall back to descend().
  Expected<Dir> reach(std::span<const std::string_view> names) const;

  // The place `name` in `at` comes to: the links at it followed the way an open() through them would
  // go, so that the file at the end is the one written and the links stay links, but never out of
  // the root. A dangling link's place is its missing target; a link that vanished between its look
  // and its reading is `changed`.
  Walked<Place> place(const Dir& at, std::string_view name, LinkBudget& links) const;

private:
  friend class NameWalk;
  Confined(Fd root, FileId id, std::optional<std::string> canonical, bool made)
      : root_(std::move(root)), id_(id), canonical_(std::move(canonical)), made_(made) {}

  std::string spelled_outside(const Dir& at, std::string_view text) const;

  Fd root_;
  FileId id_;
  // The root's canonical path, when it could be found and checked against the handle: what absolute
  // links and relative links that climb out are measured against. Without it such links are refused.
  std::optional<std::string> canonical_;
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
