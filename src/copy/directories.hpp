// open_creating_directories: the destination's directory, made with its missing ancestors when needed.
#pragma once

#include "sys/fd.hpp"

#include <expected>
#include <string_view>

namespace kestrin {

// Opens the directory `path` (any length; "" is the working directory) as an O_PATH descriptor for
// *at() calls, first creating it and each missing ancestor with mode 0777 under the umask. A
// directory, or a symbolic link to one, that is already there is used as it is. On failure returns
// the errno that creating the tree top-down gives: EEXIST when something other than a directory
// stands at `path` itself, ENOTDIR when it stands at an ancestor, else the error of the lookup or
// mkdir that failed (EACCES, EROFS, ELOOP, ...).
std::expected<sys::Fd, int> open_creating_directories(std::string_view path);

// Like open_creating_directories for `relative` below the open directory `root`, without ever
// leaving `root`: a symbolic link on the way may lead anywhere below `root`, and one that leads out
// of it gives EXDEV. "" opens `root` itself.
std::expected<sys::Fd, int> open_creating_beneath(int root, std::string_view relative);

}  // namespace kestrin
