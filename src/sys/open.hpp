// Opening files and directories by descriptor: paths of any length, canonical paths.
#pragma once

#include "sys/fd.hpp"

#include <fcntl.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrin::sys {

// How every directory is held for looking names up in it: a handle that reads nothing.
inline constexpr int kDirectoryHandle = O_PATH | O_DIRECTORY | O_CLOEXEC;

// A directory to resolve `name` against: the caller's own for paths short enough to hand to the
// kernel whole, else one opened on a leading part of the path. `name` views the caller's path.
struct AtPath {
  Fd holder;  // owns `dir` when it is not the caller's
  int dir;
  std::string_view name;
};

// Splits `path` (relative to `dir`) so that `name` is shorter than PATH_MAX, opening the leading
// directories (symbolic links followed, as the kernel would) in pieces that fit. For a path shorter
// than PATH_MAX no system call is made.
Expected<AtPath> at_path(std::string_view path, int dir = AT_FDCWD);

// Opens `path` below `dir` in pieces shorter than PATH_MAX, split at separators, each with
// `open_piece(base, piece)`; each piece's descriptor is the next one's base. An empty path opens ".".
Expected<Fd> open_in_pieces(int dir, std::string_view path, Expected<Fd> (*open_piece)(int base, const char* piece));

// openat() with O_CLOEXEC added, as an owned descriptor.
Expected<Fd> open_at(int dir, const char* name, int flags, mode_t mode = 0);

// Opens `path` relative to `dir` like openat() (O_CLOEXEC added), in pieces when it is longer than
// PATH_MAX.
Expected<Fd> open_at_any_length(int dir, std::string_view path, int flags, mode_t mode = 0);

// `path` resolved to its canonical absolute form, or nothing when it cannot be resolved.
std::optional<std::string> canonical_path(std::string_view path);

// The process's working directory, however long.
Expected<std::string> current_directory();

}  // namespace kestrin::sys
