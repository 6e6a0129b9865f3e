// Opening files and directories by descriptor: paths of any length, walks that stay beneath a directory, canonical
 // paths.
#pragma once

#include "sys/fd.hpp"

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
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
// links followed, as the kernel would) in pieces that fit. For a path shorter than PATH_MAX no system
// call is made.
Expected<AtPath> at_path(std::string_view path);

// Opens `path` relative to `dir` like openat() (O_CLOEXEC added), in pieces when it is longer than
// PATH_MAX.
Expected<Fd> open_at_any_length(int dir, std::string_view path, int flags, mode_t mode = 0);

// What a walk of directory names does with a symbolic link on its way.
enum class Links {
  follow,  // follow it wherever it leads
  refuse,  // fail with ELOOP
};

struct Reached {
  Fd dir;                      // an O_PATH handle of the directory reached
  std::size_t first_made = 0;  // the index of the first name this walk made; names.size() when none
};

// Walks `names` from the directory `dir` one name at a time, so that depth and length never matter,
// treating links as `links` says. With
// `create`, each missing directory is made with mode 0777 under the umask; `dir_is_new` says that
// `dir` was just made, so that nothing in it needs looking up first. The errors are those of making
// the whole path top-down: a non-directory at the last name is EEXIST (a dangling link too), at an
// earlier one ENOTDIR; else the error of the lookup or mkdir that failed.
Expected<Reached> open_directories(int dir, std::span<const std::string_view> names, bool create, Links links);

// Opens the directory `path` below `dir` as an O_PATH handle without following any symbolic link
// (ELOOP) and without ever leaving `dir`, so that a directory swapped for a link cannot lead
// elsewhere. One openat2 call where the kernel allows it, else name by name.
Expected<Fd> open_beneath(int dir, std::string_view path);

// `path` resolved to its canonical absolute form, or nothing when it cannot be resolved.
std::optional<std::string> canonical_path(std::string_view path);

// The process's working directory, however long.
Expected<std::string> current_directory();

}  // namespace kestrin::sys
