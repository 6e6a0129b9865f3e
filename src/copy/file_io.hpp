// Moving a file's bytes and setting its permission bits, on descriptors already open.
#pragma once

#include "sys/fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

namespace kestrin {

// Copies everything from `in`'s offset to its end into `out` at its offset: inside the kernel with
// copy_file_range where the pair of files allows it, otherwise through a buffer, continuing short
// writes and retrying interrupted calls. A positive `size` (the source's size when opened) is the
// most that is copied, so that a file growing meanwhile is copied at the length it had; otherwise
// the copy goes on to the end of `in`. An `out` opened non-blocking is waited for, but never for more
// than five seconds without progress (EAGAIN). Fails with the errno of the read or write that failed.
sys::Expected<void> copy_bytes(int in, int out, off_t size = 0);

// Sets the permission bits of `fd` to exactly `mode & 07777` (the umask plays no part), retrying
// while interrupted.
sys::Expected<void> set_exact_mode(int fd, mode_t mode);

// Writes the regular file `in` (as `from` describes it) over the regular file `out` (as `old`
// describes it) from its start, for a destination that cannot be replaced by another file. The
// ending signals wait until it is done, so that a signal never leaves it part old and part new, nor
// with other bits than the old ones or the new ones: while old bytes remain, only those whom both
// the old and the new bits let in may read it, and the new bits are set last. Room for the new
// contents is made first, so that a file-size limit, a full disk or a quota fails it while the old
// contents are whole; where the file system cannot promise that room to a rewrite (copy-on-write,
// shared extents, remote, or no fallocate), it does not start unless the free space holds the whole
// new contents. A failure before any byte is written leaves the file as it was, its bits included;
// only a failing write (an I/O error, or room another writer took meanwhile) leaves it part written.
sys::Expected<void> overwrite(int in, const struct stat& from, int out, const struct stat& old);

}  // namespace kestrin
