// Target: the run's target root, opened once, and the directories beneath it that copies go into.
#pragma once

#include "sys/fd.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// Owns the target root for a run. The root is opened, or made with its missing ancestors, when the
// first copy needs it; a failure is not remembered, so each copy that needs it tries again and
// reports for itself. Directories below it are found or made one name at a time from a handle, so
// that depth costs nothing extra and no lookup can leave the root: a symbolic link on the way is
// followed only when the directory it leads to lies within the root.
//
// It keeps one descriptor: the directory last handed out. Siblings (apps/web/.env and
// apps/web/.env.local) cost no lookup, and the next directory of a depth-first walk is reached from
// it by climbing ".." to the common ancestor and going down from there.
class Target {
public:
  explicit Target(std::string root);

  const std::string& root() const { return root_; }

  // The root's device and inode, once it exists: looked up when the Target is made and when it
  // makes the root. Lets the search recognise the target however it is spelled.
  const std::optional<sys::FileId>& identity() const { return id_; }

  // The directory `below` the root (names separated by "/"; "" is the root), made with its missing
  // ancestors with mode 0777 under the umask. The descriptor stays the Target's, valid until the
  // next call or forget(). Fails with the error of making the whole path top-down (EEXIST for a
  // non-directory at the last name, ENOTDIR at an earlier one or at the root), or EXDEV when a link
  // on the way leads outside the root.
  sys::Expected<int> directory(std::string_view below);

  // True when the directory `dir` lies within the root (which must have been opened).
  bool contains(int dir) const;

  // Closes the directory last handed out, for a copy that needs its descriptor elsewhere.
  void forget();

  // The process's file-creation mask, read when the Target is made: new files are created with
  // their final bits as their mode, and need those bits set again only where the mask took some.
  mode_t umask() const { return umask_; }

private:
  sys::Expected<sys::Fd> open_root();

  std::string root_;
  std::optional<sys::FileId> id_;
  mode_t umask_;
  bool root_made_ = false;      // the root was made by this Target
  sys::Fd dir_;                 // the directory last handed out
  std::string dir_below_;       // its path below the root, as it was asked for
  std::size_t dir_depth_ = 0;   // its number of names below the root
  bool dir_physical_ = false;   // reached without a link, so ".." climbs back the way it came
  // The depth from which the directories on its way were made by this Target (0: the root too);
  // nothing needs looking up in those, since all they hold was put there by this run.
  std::size_t made_from_ = kNone;
  static constexpr std::size_t kNone = ~std::size_t{0};
};

}  // namespace kestrin
