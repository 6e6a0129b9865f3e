// Target: the run's target root, held open for the whole run, and the directories beneath it that copies go into.
#pragma once

#include "sys/confined.hpp"
#include "sys/fd.hpp"

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrin {

// Owns the target root for a run. The root is opened when the Target is made, or made with its
// missing ancestors when the first copy needs it, and from then on held: it is never looked up by
// its path again, so another process renaming things meanwhile cannot move the boundary. A failure
// to make it is not remembered, so each copy that needs it tries again and reports for itself.
//
// Every directory below the root is found from a held handle, one name at a time, with symbolic
// links followed by sys::Confined only as far as they stay within the root. It keeps one
// directory: the last one handed out. Siblings (apps/web/.env and apps/web/.env.local) cost no
// lookup, a directory below it is reached by walking only the further names, and any other from
// the root in one lookup.
class Target {
public:
  explicit Target(std::string root);

  const std::string& root() const { return root_; }

  // The root's device and inode, once it is held: from when the Target is made when the root exists,
  // else from when it is made. Lets the search recognise the target however it is spelled.
  const std::optional<sys::FileId>& identity() const { return id_; }

  // The directory `below` the root (names separated by "/"; "" is the root), made with its missing
  // ancestors with mode 0777 under the umask, the links on its way drawing on `links`. The Dir stays
  // the Target's, valid until the next call or forget(). Fails as making the whole path top-down
  // fails (EEXIST for a file or a link to one at the last name, ENOTDIR at an earlier one or at the
  // root, EEXIST for a dangling link anywhere), or leaves_root when a link on the way leads out.
  sys::Walked<const sys::Dir*> directory(std::string_view below, sys::LinkBudget& links);

  // The place the name `name` in `at`, a directory below the root, comes to: see Confined::place().
  sys::Walked<sys::Place> place(const sys::Dir& at, std::string_view name, sys::LinkBudget& links) const;

  // Whether a file in the directory `dir` can be replaced by renaming another over it: not in an
  // append-only or immutable directory, where a new name could be made but never taken back. Asked
  // of the file system once per directory handed out.
  bool takes_renames(const sys::Dir& dir);

  // Closes the directory last handed out, for a copy that needs its descriptor elsewhere.
  void forget();

  // The process's file-creation mask, read when the Target is made: new files are created with
  // their final bits as their mode, and need those bits set again only where the mask took some.
  mode_t umask() const { return umask_; }

private:
  sys::Expected<const sys::Confined*> held_root(bool create, bool more_below);
  std::size_t start_from(const sys::Confined& confined, std::span<const std::string_view> names);

  std::string root_;
  std::optional<sys::Confined> confined_;
  std::optional<sys::FileId> id_;
  mode_t umask_;
  sys::Dir dir_;  // the directory last handed out, when dir_.fd >= 0
  std::string dir_below_;  // its path below the root, as it was asked for
  std::size_t dir_depth_ = 0;  // its number of names below the root
  std::optional<bool> dir_takes_renames_;
};

}  // namespace kestrin
