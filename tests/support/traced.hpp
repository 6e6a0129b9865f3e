// Traced: a program run under ptrace and held at chosen system calls, so that a test can act in the window.
#pragma once

#include "support/process.hpp"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrin::test {

// One stop of the traced program: the entry of a system call (before the kernel has looked at its
// arguments) or its exit (with the result; the number and arguments are the entry's).
struct Syscall {
  long nr = -1;
  std::array<std::uint64_t, 6> args{};
  bool exit = false;
  std::int64_t result = 0;  // at the exit: the return value, or -errno
};

// True for the stop at the entry (or, with `exit`, the exit) of system call `nr`.
inline bool is_call(const Syscall& call, long nr, bool exit = false) { return call.nr == nr && call.exit == exit; }

// Why the tests cannot trace here (no ptrace permitted, an emulated binary), or nothing when they can.
std::optional<std::string> trace_unusable();

// Skips the test, with the reason, where it cannot trace.
#define SKIP_UNLESS_TRACEABLE()                                                   \
  do {                                                                            \
    if (const auto why = ::kestrin::test::trace_unusable()) GTEST_SKIP() << *why; \
  } while (false)

// Runs `program` (the binary under test by default) with `options.args` under ptrace, stopping at
// every system call. Standard output and error go to files, so that a program held stopped never
// blocks on a full pipe; `options.as_nobody` runs it through setpriv as uid 65534, `options.cwd`
// and `options.env` as for run(). Killed and reaped when dropped.
class Traced {
public:
  explicit Traced(const RunOptions& options, const std::string& program = kestrin_binary());
  Traced(const Traced&) = delete;
  Traced& operator=(const Traced&) = delete;
  ~Traced();

  // Lets the program run on until a stop for which `match` holds, and holds it there. False when it
  // ended first.
  bool run_until(const std::function<bool(const Syscall&)>& match);

  // Runs one machine instruction and holds the program again. False when it ended.
  bool step();
  // True when the instruction the program is held at is the system call `nr` about to be made:
  // stepping onto it is as far as a window before that call reaches.
  bool about_to_call(long nr) const;

  // From now on, every system call for which `fail` returns an errno fails with it without running.
  void inject(std::function<int(const Syscall&)> fail) { inject_ = std::move(fail); }

  // The NUL-terminated string at `address` in the program (at most 4096 bytes).
  std::string string_at(std::uint64_t address) const;
  // The path argument of `call` for the calls that take one (openat, openat2, newfstatat, mkdirat,
  // unlinkat, readlinkat; the first of linkat, renameat and renameat2), else "".
  std::string path_of(const Syscall& call) const;
  // The second path of linkat, renameat and renameat2.
  std::string second_path_of(const Syscall& call) const;

  // Sends `signal` to the program; it is delivered as it runs on.
  void send(int signal) const;

  // Runs to the end and returns its status (128 + signal when a signal ended it) and output.
  RunResult finish();

  // The names of the system calls entered so far, in order ("openat", "fsync", ...).
  const std::vector<std::string>& calls() const { return calls_; }

  pid_t pid() const { return pid_; }

private:
  // Resumes to the next stop; false when the program ended.
  bool next_stop(Syscall& call);
  // Resumes with `request` (PTRACE_SYSCALL or PTRACE_SINGLESTEP), delivering a pending signal, and
  // waits: the stop's status, or nothing once the program has ended (its status then kept).
  std::optional<int> resume(int request);

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  int pending_signal_ = 0;  // to deliver when resuming from a signal-delivery stop
  bool failing_ = false;    // the current call was made to fail at its entry
  int fail_errno_ = 0;
  Syscall entry_;  // the call last entered, whose exit comes next
  std::function<int(const Syscall&)> inject_;
  std::string out_path_;
  std::string err_path_;
  std::vector<std::string> calls_;
};

// The name of system call `nr` on this machine, for the calls the tests look at; "" for others.
std::string syscall_name(long nr);

}  // namespace kestrin::test
