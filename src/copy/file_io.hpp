// Moving a file's bytes and setting its permission bits, on descriptors already open.
#pragma once

#include "sys/fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin {

// The largest file written in place, whose whole source is read into memory first (see overwrite()).
constexpr std::size_t kInPlaceMost = std::size_t{64} << 20;

// Copies everything from `in`'s offset to its end into `out` at its offset, with copy_file_range
// where the pair of files allows it, else through a buffer. A positive `size` (the source's size
// when opened) is the most copied, so that a file growing meanwhile is copied at the length it had.
// An `out` opened non-blocking (a FIFO, a device) is waited for five seconds in all, then EAGAIN.
sys::Expected<void> copy_bytes(int in, int out, off_t size = 0);

// Sets the permission bits of `fd` to exactly `mode & 07777` (the umask plays no part).
sys::Expected<void> set_exact_mode(int fd, mode_t mode);

// The file `in` from its start (with pread: its offset stays) to its end, or its first `most` + 1
// bytes when it holds more. `size` (its size when opened) only sizes the first read: a file that
// grows, shrinks or tells no size (a pseudo file) is read to the end it has.
sys::Expected<std::string> read_whole(int in, off_t size, std::size_t most);

// Writes `data` over the regular file `out` (as `old` describes it) and gives it `mode`, for a
// destination that cannot be replaced. First room for all of `data` is reserved (holes included,
// its size kept), so that a file-size limit, a full disk or a quota fails it before anything
// changes; where the file system cannot promise that room to a rewrite (copy-on-write, remote, FUSE,
// or no fallocate) and tells its free space, it does not start unless that holds all of `data`.
// Then, with the ending signals held, so that none leaves it part old and part new: its bits
// narrowed to those both the old and new ones allow, `data` written, the file cut to exactly its
// length, and `mode` set last. A failure before a byte is written leaves the file as it was (room
// reserved past its end may stay); only a failing write (an I/O error, a quota on such a file
// system, room another writer took meanwhile) leaves it part written.
sys::Expected<void> overwrite(std::string_view data, mode_t mode, int out, const struct stat& old);

}  // namespace kestrin
