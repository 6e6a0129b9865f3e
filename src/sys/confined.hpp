// Confined: a directory tree held open by its root for a whole run, below which every lookup stays.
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

// What a walk made on its way, for callers that skip lookups in directories they made.
struct Made {
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t first = kNone;  // index of the first name the walk made; kNone when none
};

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
class Confined {
public:
  // Opens `root` (links on the way to it are followed: it is wherever the user pointed) and holds it.
  // With `create`, a missing root is made first with its missing ancestors (mode 0777 under the
  // umask), top-down, so that its errors are those of `mkdir -p`.
  static Expected<Confined> open(std::string_view root, bool create);

  int fd() const { return root_.get(); }
  const FileId& id() const { return id_; }
  // True when open() made the root itself.
  bool made() const { return made_; }

  // A Dir for the root itself, borrowing the root's handle.
  Dir root_dir() const { return Dir{root_.get(), Fd(), "", false}; }

  // Moves `dir` down through `names` one at a time, making each missing one with `create` (mode
  // 0777 under the umask); `dir_is_new` says `dir` was just made, so nothing in it needs looking up.
  // The names may hold ".." (from a link's text) but callers' own names never need to. With
  // `create` the errors are those of making the whole path top-down: a non-directory at the last
  // name is EEXIST (a dangling link too), at an earlier one ENOTDIR; without, those of opening it
  // (ENOTDIR, ENOENT). A link that leads out of the root is EXDEV; more than 40 links ELOOP. On
  // failure `dir` is left somewhere on the way.
  Expected<Made> descend(Dir& dir, std::span<const std::string_view> names, bool create, bool dir_is_new = false) const;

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
  Expected<Followed> follow(const Dir& at, std::string_view text) const;

private:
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

// Opens `name` in `dir` with `flags` (O_NOFOLLOW, O_NOCTTY, O_NONBLOCK and O_CLOEXEC added) and
// returns it only when it is still the file `expected` that an earlier look found there (device,
// inode, type and change time): another file swapped in meanwhile is ESTALE, a symbolic link ELOOP.
// `now`, when given, gets its fstat.
Expected<Fd> open_same_file(int dir, const char* name, int flags, const struct stat& expected,
                            struct stat* now = nullptr);

// The symbolic link `name` in `dir`: its text.
Expected<std::string> read_link(int dir, const char* name);

}  // namespace kestrin::sys
