#include "sys/output.hpp"

#include "sys/error_text.hpp"
#include "sys/exit_status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace kestrin::sys {

Expected<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = retried([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void print_stdout(std::string_view text) {
  // The one place below the run driver that ends the process: once standard output is gone, nothing
  // more of the run can reach its reader, and the status must say so.
  if (auto written = write_all(STDOUT_FILENO, text); !written) {
    const std::string message = "failed printing to stdout: " + system_error_text(written.error()) + "\n";
    [[maybe_unused]] const auto reported = write_all(STDERR_FILENO, message);
    ::_exit(kExitInternal);
  }
}

void prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // open() returns the lowest free descriptor, which is this one.
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::close(opened);
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit (RLIMIT_FSIZE) a write then fails with EFBIG, which fails that one copy,
  // instead of the signal ending the whole run.
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace kestrin::sys
