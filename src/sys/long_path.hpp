// at_path: reach a path of any length through the *at() system calls, even beyond PATH_MAX.
#pragma once

#include "sys/fd.hpp"

#include <expected>
#include <functional>
#include <string_view>

namespace kestrin::sys {

// A directory to resolve `name` against: AT_FDCWD for paths short enough to hand to the kernel
// whole, or a descriptor opened on a leading part of a longer path. `name` views the caller's path.
struct AtPath {
  Fd holder;  // owns `dir` when it is not AT_FDCWD
  int dir;
  std::string_view name;
};

// Splits `path` so that `name` is shorter than PATH_MAX, opening the leading directories (symbolic
// links followed, as the kernel would) in pieces that fit. Fails with the errno of the first piece
// that cannot be opened. For a path shorter than PATH_MAX no system call is made.
std::expected<AtPath, int> at_path(std::string_view path);

// Opens `path` below `dir` in pieces shorter than PATH_MAX, split at separators, each with
// `open_piece(base, piece)`, which returns a descriptor or -errno; each piece's descriptor is the next
// one's base. Returns the last descriptor, or -errno. An empty path opens "." with `open_piece`.
int open_in_pieces(int dir, std::string_view path, const std::function<int(int, const char*)>& open_piece);

// Opens `path` relative to `dir` like openat(), splitting it at separators into pieces shorter
// than PATH_MAX when it is too long. Returns the descriptor or -errno.
int open_at_any_length(int dir, std::string_view path, int flags, unsigned mode = 0);

}  // namespace kestrin::sys
