// read_small_file: the contents of a small regular file from someone else, read without opening anything else.
#pragma once

#include "sys/fd.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrin::sys {

// The whole contents of the regular file at `path` (links followed), when it holds at most `cap`
// bytes. Meant for files that come with a repository, which may be anything:
// - the directory that holds the name is opened once (O_PATH) and both the look at the name and its
//   open go through that handle, so that a directory swapped meanwhile cannot make them see two files;
// - the type is looked at before the file is opened, so a FIFO is never waited on and a device
//   (which an open alone can set acting) is never opened: EINVAL for anything but a regular file;
// - links at the final name are followed by reading them, one at a time (ELOOP after 40), and the
//   open never follows one (O_NOFOLLOW): a name pointed elsewhere between the look and the open
//   fails the open rather than opening what it now names. The open is as mild as it can be besides
//   (O_NONBLOCK, O_NOCTTY), and what was opened is checked again;
// - a file over `cap` bytes is EFBIG, and nothing past the cap is ever read: the size is checked
//   before the open, and a file that says less but holds more (one that grows, or a kernel file
//   that reports no size) is read up to the cap only.
// Otherwise the errno of the step that failed.
Expected<std::string> read_small_file(std::string_view path, std::size_t cap);

}  // namespace kestrin::sys
