// Moving a file's bytes and setting its permission bits, on descriptors already open.
#pragma once

#include "sys/fd.hpp"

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

}  // namespace kestrin
