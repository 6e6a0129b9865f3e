// Running the built kestrin binary (or any program) with captured output, for end-to-end tests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrin::test {

// The binary under test: the one this build made, or another build of kestrin named by the
// environment variable KESTRIN_TEST_BINARY (such as the aarch64 one, run under emulation).
std::string kestrin_binary();

// The kestrin this build made, for the same machine as the tests.
std::string built_binary();

// True when the binary under test is for another machine than the tests and so runs under an
// emulator (qemu-user, started by the kernel through binfmt_misc).
bool runs_emulated();

// Why strace cannot trace the binary under test here, or nothing when it can, injected failures
// included: strace is missing, tracing is refused (as in some containers), or the binary runs
// emulated, where strace would see the emulator's calls rather than the binary's.
std::optional<std::string> strace_unusable();

// The environment for a traced run: LeakSanitizer cannot work under a tracer, so a sanitized build
// keeps every other check but that one.
std::vector<std::pair<std::string, std::string>> traced_environment();

struct RunOptions {
  std::vector<std::string> args;             // the words after argv[0]
  std::optional<std::string> argv0;          // defaults to the program's path
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the cleaned environment
  std::string cwd;                           // empty: the test's own working directory
  std::optional<rlim_t> max_open_files;      // RLIMIT_NOFILE
  std::optional<rlim_t> max_file_size;       // RLIMIT_FSIZE (SIGXFSZ is then ignored)
  bool as_nobody = false;                    // run under setpriv as uid and gid 65534
  enum class Stdout { pipe, closed, broken_pipe, dev_full } stdout_mode = Stdout::pipe;
  bool close_stderr = false;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The words that start `program` with `options.args`: through setpriv as uid and gid 65534 when
// `options.as_nobody`.
std::vector<std::string> command_words(const RunOptions& options, const std::string& program);

// For a child about to start the program: the colour variables NO_COLOR, CLICOLOR, CLICOLOR_FORCE,
// TERM and CI removed from the environment it inherited, and `env` set on top.
void set_child_environment(const std::vector<std::pair<std::string, std::string>>& env);

// Runs `program` (kestrin_binary() by default) and waits for it. The colour variables NO_COLOR,
// CLICOLOR, CLICOLOR_FORCE, TERM and CI are removed from the inherited environment first.
RunResult run(const RunOptions& options, const std::string& program = kestrin_binary());

// Reads `out_fd` and `err_fd` (either may be -1) to their ends into `result.out` and `result.err`,
// whichever has output first; closes neither.
void read_to_end(int out_fd, int err_fd, RunResult& result);

// `text` split at line feeds, which are left out.
std::vector<std::string> split_lines(const std::string& text);

// The progress lines of a run, sorted (their order is the file system's), with the first and last
// lines checked to be the banner and the summary of `copied` files; the whole output, marked, when
// they are not.
std::vector<std::string> copied_lines(const RunResult& r, std::size_t copied);

// True when the tests can run a program as uid 65534 (needs root and setpriv).
bool can_run_as_nobody();

// A program running beside the test, which acts on it meanwhile: reads its output as it comes,
// stops, resumes or signals it. It starts as from an interactive shell (the ending signals at their
// defaults, none blocked), standard input on /dev/null, `env` set on top of the test's environment.
// Killed and reaped when dropped.
class Started {
public:
  explicit Started(std::vector<std::string> words, const std::vector<std::pair<std::string, std::string>>& env = {});
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started();

  pid_t pid() const { return pid_; }

  // The next line of its standard output without the line feed; false at the end of the output.
  // What was read counts in wait()'s output too.
  bool read_line(std::string& line);

  // Stops it and returns true once it is stopped; false when it ended first.
  bool stop();
  void resume() const;
  void send(int signal) const;

  // True while it has not ended; reaps it when it has.
  bool running();

  // Waits for the end, with everything it wrote.
  RunResult wait();

private:
  // Waits for a change of state; returns true when it is a stop.
  bool reap(int flags);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool ended_ = false;
  RunResult result_;
};

}  // namespace kestrin::test
