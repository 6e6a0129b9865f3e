/*
 * Runs the kestrin binary with one output stream on a pseudo-terminal and the other on a pipe, so
 * that its behaviour on a terminal can be observed. The parent closes its copies of the slave and
 * of the pipe's write end, reads both streams to their ends and then reaps the child.
 */
#include "support/terminal.hpp"

#include "support/process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace kestrin::test {

std::optional<std::string> terminal_unusable() {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    return "no pseudo-terminal can be opened (is /dev/pts mounted?)";
  }
  ::close(master);
  ::close(slave);
  return std::nullopt;
}

TerminalRun run_on_terminal(const std::vector<std::string>& args, int fd,
                            const std::vector<std::pair<std::string, std::string>>& env, const std::string& argv0) {
  int master = -1;
  int slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  termios mode{};
  ::tcgetattr(slave, &mode);
  // With output processing on, the terminal would turn each "\n" into "\r\n", and the captured
  // text would differ from what was written.
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  ::tcsetattr(slave, TCSANOW, &mode);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string binary = kestrin_binary();
  // Only argv[0] changes with `argv0`; execv still starts `binary`.
  std::vector<std::string> words{argv0.empty() ? binary : argv0};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    set_child_environment(env);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(slave, fd);
    ::dup2(pipe_fds[1], fd == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO);
    ::close_range(3, ~0U, 0);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(pipe_fds[1]);
  // Here `out` holds what came over the terminal and `err` what came through the pipe, so with
  // `fd` as STDERR_FILENO the program's standard output lands in `err`.
  RunResult streams;
  read_to_end(master, pipe_fds[0], streams);  // the terminal ends with EIO once the program is gone
  ::close(master);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), streams.out, streams.err};
}

}  // namespace kestrin::test
