/*
 * Runs programs as child processes and collects their output and exit status. run() does it in one
 * call: command_words() builds the words, the child sets up its environment, limits and streams
 * before execv, and the parent drains both pipes before reaping. Started splits the same work into
 * steps, with ended_ recording that the child has been reaped and result_ gathering output across
 * read_line() and wait(). The questions about emulation and strace are answered once per process
 * and remembered.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kestrin::test {

std::string kestrin_binary() {
  // Absolute, since tests run it from other working directories.
  static const std::string binary = [] {
    const char* other = std::getenv("KESTRIN_TEST_BINARY");
    return other != nullptr && *other != '\0' ? std::filesystem::absolute(other).string() : built_binary();
  }();
  return binary;
}

std::string built_binary() { return KESTRIN_BINARY; }

namespace {

// The machine an ELF file is for (e_machine, with the class and byte order that decide how it is
// read), or "" when `path` cannot be read as one.
std::string elf_machine(const std::string& path) {
  // Twenty bytes reach just past e_machine, which is at offsets 18 and 19. Byte 4 is the class and
  // byte 5 the byte order.
  char header[20];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  constexpr char kMagic[] = {'\x7f', 'E', 'L', 'F'};
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return "";
  return {header[4], header[5], header[18], header[19]};
}

}  // namespace

bool runs_emulated() {
  static const bool emulated = [] {
    const std::string machine = elf_machine(kestrin_binary());
    // A binary under test that is no readable ELF file, such as a script, counts as not emulated.
    return !machine.empty() && machine != elf_machine(built_binary());
  }();
  return emulated;
}

std::vector<std::pair<std::string, std::string>> traced_environment() {
  const char* options = std::getenv("ASAN_OPTIONS");
  // The setting goes last because the later of two equal options wins: "detect_leaks=1" becomes
  // "detect_leaks=1:detect_leaks=0".
  const std::string before = options != nullptr && *options != '\0' ? std::string(options) + ":" : "";
  return {{"ASAN_OPTIONS", before + "detect_leaks=0"}};
}

std::optional<std::string> strace_unusable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    constexpr const char* kStrace = "/usr/bin/strace";
    if (runs_emulated()) {
      return "the binary under test runs under qemu-user, which strace cannot see through (it traces the emulator)";
    }
    if (::access(kStrace, X_OK) != 0) return "strace is not installed";
    // A failure injected into the binary itself, which it shrugs off: tracing and injection work.
    const RunResult plain = run({.args = {"--version"}});
    // strace passes on the exit status of the program it traces, and its own log goes to
    // /dev/null, so both status and standard output can be compared with the plain run.
    const RunResult traced = run(
        {.args = {"-f", "-qq", "-o", "/dev/null", "-e", "inject=openat2:error=ENOSYS", kestrin_binary(), "--version"},
         .env = traced_environment()},
        kStrace);
    if (traced.status != plain.status || traced.out != plain.out) {
      return "strace cannot trace the binary here: " + traced.err;
    }
    return std::nullopt;
  }();
  return reason;
}

void read_to_end(int out_fd, int err_fd, RunResult& result) {
  // poll skips negative descriptors, which is how a stream passed as -1, or one already at its
  // end, drops out of the loop. Watching both at once keeps the child from blocking on one full
  // pipe while the other is being read.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, since the end of a stream may be reported without
      // POLLIN.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // An error other than EINTR ends the stream just as a zero read does; a pseudo-terminal
        // reports its end this way, with EIO.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// A final line feed adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

bool can_run_as_nobody() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

std::vector<std::string> command_words(const RunOptions& options, const std::string& program) {
  std::vector<std::string> words;
  if (options.as_nobody) {
    words = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  words.push_back(program);
  words.insert(words.end(), options.args.begin(), options.args.end());
  return words;
}

void set_child_environment(const std::vector<std::pair<std::string, std::string>>& env) {
  for (const char* name : {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE", "TERM", "CI"})
    ::unsetenv(name);
  for (const auto& [name, value] : env)
    ::setenv(name.c_str(), value.c_str(), 1);
}

RunResult run(const RunOptions& options, const std::string& program) {
  std::vector<std::string> words = command_words(options, program);
  std::vector<char*> argv;
  // argv points into the strings of `words`, so `words` must not change or go away before execv.
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  // setpriv executes its operand by path, so argv[0] can only be replaced when running directly.
  std::string argv0 = options.argv0.value_or(program);
  // The pointer stored here also decides what execv starts below: when argv[0] is argv0's own
  // buffer it is `program`, otherwise the setpriv path in argv[0].
  if (!options.as_nobody) argv[0] = argv0.data();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the original pipe ends out of the started program; the copies that dup2 makes
  // on the standard streams do not carry the flag.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    set_child_environment(options.env);
    // A setup failure exits with 126 and a failed execv with 127, as a shell does. The child
    // leaves by _exit so that it runs none of the test process's exit handlers.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.max_open_files) {
      const rlimit limit{*options.max_open_files, *options.max_open_files};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    // An ignored signal stays ignored across execv, so a write past the limit fails with EFBIG
    // instead of killing the program.
    if (options.max_file_size) {
      const rlimit limit{*options.max_file_size, *options.max_file_size};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      ::signal(SIGXFSZ, SIG_IGN);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    switch (options.stdout_mode) {
      case RunOptions::Stdout::pipe: ::dup2(out_pipe[1], STDOUT_FILENO); break;
      case RunOptions::Stdout::closed: ::close(STDOUT_FILENO); break;
      // With the read end closed before the program starts, its first write to standard output
      // meets a broken pipe.
      case RunOptions::Stdout::broken_pipe: {
        int broken[2];
        if (::pipe(broken) != 0) ::_exit(126);
        ::close(broken[0]);
        ::dup2(broken[1], STDOUT_FILENO);
        ::close(broken[1]);
        break;
      }
      case RunOptions::Stdout::dev_full: {
        const int full = ::open("/dev/full", O_WRONLY);
        ::dup2(full, STDOUT_FILENO);
        ::close(full);
        break;
      }
    }
    if (options.close_stderr) {
      ::close(STDERR_FILENO);
    } else {
      ::dup2(err_pipe[1], STDERR_FILENO);
    }
    // Descriptors the test runner inherited (from ctest, a shell, an IDE) must not eat into the
    // limits that tests set with max_open_files.
    ::close_range(3, ~0U, 0);
    // Undo the parent's SIGPIPE disposition so the child starts as it would from a shell.
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(argv[0] == argv0.data() ? program.c_str() : argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  // The end of a pipe comes only when every write end is closed, so the parent had to close its
  // own first. Reading precedes waitpid because a child blocked on a full pipe would never exit.
  read_to_end(out_pipe[0], err_pipe[0], result);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal's number is added to 128, so a child killed by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Started::Started(std::vector<std::string> words, const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<char*> argv;
  for (auto& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    for (const auto& [name, value] : env)
      ::setenv(name.c_str(), value.c_str(), 1);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    // As from an interactive shell, whatever the test runner ignores or holds back.
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM})
      ::signal(signal, SIG_DFL);
    // The signal mask survives execv, so blocked signals must be released here.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

Started::~Started() {
  // A reaped pid may already belong to another process, so the kill is only for a child not yet
  // reaped.
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  ::close(out_);
  ::close(err_);
}

// Reads one byte at a time so that nothing after the line feed is taken from the pipe; the rest
// stays for the next call or for wait(). Output that ends without a line feed returns false, with
// the partial text left in `line`.
bool Started::read_line(std::string& line) {
  line.clear();
  for (char c;;) {
    const ssize_t n = ::read(out_, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    result_.out += c;
    if (c == '\n') return true;
    line += c;
  }
}

bool Started::stop() {
  ::kill(pid_, SIGSTOP);
  // WUNTRACED makes waitpid report a stop as well as an end.
  return reap(WUNTRACED);
}

void Started::resume() const { ::kill(pid_, SIGCONT); }

void Started::send(int signal) const { ::kill(pid_, signal); }

bool Started::running() {
  if (ended_) return false;
  int status = 0;
  // Without WUNTRACED a stopped child is not reported, so it counts as running.
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  ended_ = true;
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

RunResult Started::wait() {
  // Appends to what read_line() already put in result_.out, and drains the pipes before reaping so
  // that a child with much to write can finish.
  read_to_end(out_, err_, result_);
  if (!ended_) reap(0);
  return result_;
}

bool Started::reap(int flags) {
  int status = 0;
  while (::waitpid(pid_, &status, flags) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  // A stop leaves ended_ false, since the child still has to be reaped later.
  if (WIFSTOPPED(status)) return true;
  ended_ = true;
  result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

std::vector<std::string> copied_lines(const RunResult& r, std::size_t copied) {
  std::vector<std::string> all = split_lines(r.out);
  // The size check comes first because front(), back() and the range between them need two lines.
  // With two lines exactly, the result is empty.
  if (all.size() < 2 || all.front() != "Copying .env files..." ||
      all.back() != "Environment files copied (" + std::to_string(copied) + ").") {
    return {"<unexpected output>", r.out};
  }
  std::vector<std::string> middle(all.begin() + 1, all.end() - 1);
  std::sort(middle.begin(), middle.end());
  return middle;
}

}  // namespace kestrin::test
