// Walker: a depth-first walk of one root that never follows links below it and keeps at most ten
// directory handles open, however deep the tree.
#pragma once

#include "discovery/directory_reader.hpp"
#include "sys/fd.hpp"
#include "sys/identity.hpp"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

struct WalkEntry {
  const char* name;       // the final component; valid until the next call
  EntryType type;         // links not followed; never `unknown`
  std::size_t depth;      // 0 for the root itself
  // The inode number as listed where listings show stat's numbers (sys::MountTable): for a directory
  // its own, or for a btrfs subvolume's root the subvolume's (sys::DirectoryIdentity). Stat's own
  // everywhere else, and at every mount point, which its parent lists under the covered one's.
  ino_t ino;
};

// A failure met while walking: its message ("IO error for operation on {path}: {error}", or the
// error text alone when reading a directory's next entry failed) and the errno behind it.
struct WalkError {
  std::string message;
  int error;
};

// Reports the root first, then every entry below it, depth-first, a directory before its contents,
// each directory's entries in the order the kernel lists them. A root that is a symbolic link is
// listed through the link, with paths under the root's own path. No path is built for an entry
// unless asked for: the walk keeps only the path of the directories it is in.
//
// Inode numbers: a directory's entry carries stat's number wherever the listing may show another,
// so that a caller can recognise directories it knows by a comparison. That costs one stat per
// directory listed on a file system whose listings may show other numbers, one per mount point,
// and nothing elsewhere. The mount points below the root are those of the mount table given, and
// the stat of each tells on which mount, so of which type, the directory lies; with no table, or a
// root reached by no path the table can be matched with, every directory is looked at.
//
// Directory handles: the root's stays open for the whole walk; when an eleventh would be needed the
// oldest other open directory's remaining entries are read into memory and its handle closed. When
// the walk comes back to such a directory and needs a handle for it again, the directory is reopened
// from the root's handle without following any symbolic link.
class Walker {
public:
  static constexpr std::size_t kMaxOpenDirectories = 10;

  // `mounts` must outlive the walker.
  Walker(std::string_view root, const sys::MountTable& mounts);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The next entry, or nullptr when the walk is over: done, or failed (see error()).
  const WalkEntry* next();
  // Set once next() has returned nullptr because of a failure.
  const std::optional<WalkError>& error() const { return error_; }

  // Tells the walker not to descend into the directory that next() has just returned.
  void prune() { descend_ = false; }

  // The path of the entry next() has just returned: the root joined with the names below it.
  std::string entry_path() const;

  // The path of the directory holding that entry, relative to the root ("" directly below it, and
  // for the root itself).
  std::string_view entry_directory() const;

  // A handle of the directory holding that entry (not the root itself), to open or stat it by name;
  // reopened when it was closed to make room. ENOTDIR for the root.
  sys::Expected<int> entry_directory_fd();

  // Whether that entry is, links followed, a regular file. A link that cannot be resolved gives false.
  bool resolves_to_regular_file();

private:
  struct SpilledEntry {
    std::size_t offset;  // of the name in Frame::names, NUL-terminated there
    EntryType type;
    ino_t ino;
  };
  struct Frame {
    std::optional<DirectoryReader> reader;  // set while the directory is read from its handle
    sys::Fd reopened;                       // a handle reopened for an already spilled directory
    std::size_t path_length = 0;            // length of this directory's path in path_
    std::string names;                      // spilled entries' names, back to back
    std::vector<SpilledEntry> entries;
    std::size_t next = 0;
    int deferred_error = 0;                 // a read failure met while spilling, reported in turn
    bool exact_numbers = false;             // the listing shows stat's number for each directory
  };

  const WalkEntry* start();
  const WalkEntry* fail(std::string message, int err);
  const WalkEntry* fail_at(std::string_view path, int err);
  bool descend();
  sys::Expected<bool> next_in(Frame& frame, DirEntry& entry);
  sys::Expected<int> frame_fd(std::size_t index);
  std::string_view below_root(std::size_t index) const;  // frame `index`'s path relative to the root
  void make_room();
  void spill(Frame& frame);
  char* take_buffer();
  void give_back(char* buffer);

  std::string root_;
  std::string root_name_;  // the root's final component, the root entry's name
  std::string path_;  // the root joined with the names of the directories the walk is in
  std::vector<Frame> frames_;
  std::size_t open_count_ = 0;   // frames holding a handle
  std::size_t oldest_open_ = 0;  // no frame below this index (but the root's) holds a handle
  std::vector<std::unique_ptr<char[]>> buffers_;  // every buffer ever made, owned here
  std::vector<char*> free_buffers_;
  WalkEntry entry_{};
  std::optional<WalkError> error_;
  bool started_ = false;
  bool descend_ = false;  // the entry just returned is a directory to be entered next
  int entry_dir_ = -1;    // frame index holding the entry just returned; -1 for the root
  int root_dir_ = -1;     // the root's handle, which frame 0 holds open for the whole walk
  const sys::MountTable* mounts_;  // nothing once the root's path is unknown
  std::vector<std::string> mount_points_;  // below the root, relative to it, sorted
  std::optional<bool> entry_exact_;  // for the entry just returned, when it was looked at: whether
                                     // listings on its file system show stat's numbers
};

}  // namespace kestrin
