// Writing to the standard streams: stdout lines that end the process on failure, and best-effort writes.
#pragma once

#include "sys/fd.hpp"

#include <string_view>

namespace kestrin::sys {

// Writes all of `data` to `fd`, retrying short and interrupted writes.
Expected<void> write_all(int fd, std::string_view data);

// Writes `text` (one or more whole lines) to standard output at once, so a reader sees each line as
// it happens. When the write fails (closed pipe, full disk) the process ends at once with status
// 101 after "failed printing to stdout: " and the system error text on standard error.
void print_stdout(std::string_view text);

// Prepares the process's streams: each of descriptors 0, 1 and 2 that is not open is opened on
// /dev/null, and SIGPIPE is ignored so that a vanished reader shows up as a failed write (EPIPE);
// SIGXFSZ likewise, so that a file-size limit shows up as a failed write (EFBIG).
void prepare_standard_streams();

}  // namespace kestrin::sys
