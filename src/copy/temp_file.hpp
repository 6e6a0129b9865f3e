// TempFile: a new file written beside a destination, which takes the destination's name only when complete.
#pragma once

#include "sys/fd.hpp"

#include <sys/types.h>

#include <string>

namespace kestrin {

// A file being written in a directory before it replaces a name there. Where the file system
// allows it the file has no name at all (O_TMPFILE) while it is written, so a process killed
// meanwhile leaves nothing behind; elsewhere it is created exclusively as ".kestrin-tmp-" and random
// letters, a name no dotenv file can have. Until `replace` succeeds, destroying the TempFile
// removes whatever name it was given, and so does a signal that ends the process (SIGINT, SIGTERM,
// SIGHUP and the like) before it does: a temporary name holds a copy of a secret.
class TempFile {
public:
  // Creates the file in `dir` (which must outlive it), opened for writing, with exactly
  // `mode & 07777` before anything is written: created with that mode under `umask` (the process's),
  // and given the bits the umask took away, if any, at once. The contents are never readable by
  // anyone the final bits would not let read them. Where no unnamed file can be had or named, a
  // named one is made, but only with `may_name` (the directory can take a name back): without it
  // that fails with EOPNOTSUPP, and nothing is made.
  static sys::Expected<TempFile> create(int dir, mode_t mode, mode_t umask, bool may_name = true);

  // The same, always with a name in `dir`: what `create` falls back to where unnamed files are not
  // supported (EOPNOTSUPP from the file system; EISDIR or EINVAL from a kernel without them).
  static sys::Expected<TempFile> create_named(int dir, mode_t mode, mode_t umask);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }

  // Gives the file `name` in its directory. A free name (`taken` false) is taken directly, and
  // EEXIST when it is not free after all, nothing replaced. Over an existing file (`taken`) the
  // name is replaced atomically: a named file is renamed over it, an unnamed one gets a temporary
  // name for the two system calls until the rename; a signal that ends the process meanwhile
  // completes the rename first. A file that replaces another is flushed to disk first
  // (fsync), so that a power cut cannot leave the name on a file whose data was never written. On
  // failure the directory is as it was: the old
  // file under `name` untouched, no temporary name.
  enum class Replaced {
    done,
    // An unnamed file that cannot be given any name here (linking by descriptor refused, and no
    // /proc): the copy is to be written again into a new TempFile, which create() gives a name from
    // the start from then on.
    write_again,
  };
  sys::Expected<Replaced> replace(const std::string& name, bool taken = false);

private:
  TempFile(int dir, sys::Fd fd, std::string name) : dir_(dir), fd_(std::move(fd)), name_(std::move(name)) {}
  static sys::Expected<TempFile> with_mode(TempFile file, mode_t mode, mode_t umask);
  // Links the unnamed file as `name` in its directory (EEXIST when taken); false when no way to
  // link it exists here.
  sys::Expected<bool> link_as(const std::string& name);
  // Renames the named file over `name` (`taken`: known to exist), flushing it first when it replaces
  // a file; on failure its name goes when the TempFile does.
  sys::Expected<void> rename_over(const std::string& name, bool taken);
  // Renames the file from its temporary name to `name`, armed so that an ending signal finishes the
  // rename; on failure removes the temporary name.
  sys::Expected<void> rename_armed(const std::string& name);
  // fsync, retried while interrupted.
  sys::Expected<void> sync();

  int dir_;
  sys::Fd fd_;
  std::string name_;  // the temporary name; empty while unnamed and once it has replaced the destination
};

}  // namespace kestrin
