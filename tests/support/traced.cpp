/*
 * Runs a program under ptrace so that a test can hold it at a system call, make that call fail, or
 * read the program's memory. The constructor forks the program and takes the stop its exec causes;
 * after that resume() is the one place that lets it go on, and next_stop() turns raw wait statuses
 * into Syscall entries and exits. run_until() and finish() are loops over next_stop(), while
 * step() uses resume() directly. ended_ and status_ record the end once the process is reaped, and
 * the other calls that run it on check ended_ first.
 */
#include "support/traced.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace kestrin::test {

namespace {

// Only the name is kept: mkstemp creates the file so that the name is taken, the traced child
// opens it again by path, and ~Traced unlinks it.
std::string temporary_file(const char* what) {
  const char* base = std::getenv("TMPDIR");
  std::string path =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kestrin-traced-" + what + "-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  return path;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Makes the call the program is stopped at the entry of do nothing (its number becomes -1, which
// the kernel answers with ENOSYS), and sets what it returns once the program is at its exit.
bool skip_call(pid_t pid) {
#if defined(__x86_64__)
  // At an entry stop the kernel takes the call number from orig_rax; rax is only where the result
  // goes.
  return ::ptrace(PTRACE_POKEUSER, pid, offsetof(struct user, regs.orig_rax), -1L) == 0;
#elif defined(__aarch64__)
  // On aarch64 the number to be run has a register set of its own, so changing x8 would not cancel
  // the call.
  int nr = -1;
  iovec io{&nr, sizeof nr};
  return ::ptrace(PTRACE_SETREGSET, pid, NT_ARM_SYSTEM_CALL, &io) == 0;
#else
  (void)pid;
  return false;
#endif
}

// Has an effect only at the exit stop: set at the entry, the value would be overwritten by the
// kernel's own ENOSYS.
bool set_result(pid_t pid, long value) {
#if defined(__x86_64__)
  return ::ptrace(PTRACE_POKEUSER, pid, offsetof(struct user, regs.rax), value) == 0;
#elif defined(__aarch64__)
  user_regs_struct regs{};
  iovec io{&regs, sizeof regs};
  // The general registers are written back as a set, so they are read first to leave all but x0 as
  // they were.
  if (::ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) != 0) return false;
  regs.regs[0] = static_cast<unsigned long long>(value);
  return ::ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &io) == 0;
#else
  (void)pid;
  (void)value;
  return false;
#endif
}

}  // namespace

// A number that is not in the table gives "", which next_stop() replaces by the number in decimal.
std::string syscall_name(long nr) {
  static const std::map<long, std::string> names = {
      {SYS_openat, "openat"},
      {SYS_openat2, "openat2"},
      {SYS_newfstatat, "newfstatat"},
      {SYS_fstat, "fstat"},
      {SYS_statx, "statx"},
      {SYS_mkdirat, "mkdirat"},
      {SYS_unlinkat, "unlinkat"},
      {SYS_linkat, "linkat"},
#ifdef SYS_renameat
      {SYS_renameat, "renameat"},
#endif
      {SYS_renameat2, "renameat2"},
      {SYS_readlinkat, "readlinkat"},
      {SYS_fsync, "fsync"},
      {SYS_fdatasync, "fdatasync"},
      {SYS_copy_file_range, "copy_file_range"},
      {SYS_read, "read"},
      {SYS_write, "write"},
      {SYS_pread64, "pread64"},
      {SYS_close, "close"},
      {SYS_fchmod, "fchmod"},
      {SYS_ftruncate, "ftruncate"},
      {SYS_fallocate, "fallocate"},
      {SYS_getdents64, "getdents64"},
      {SYS_lseek, "lseek"},
      {SYS_rt_sigprocmask, "rt_sigprocmask"},
      {SYS_rt_sigaction, "rt_sigaction"},
      {SYS_kill, "kill"},
      {SYS_tgkill, "tgkill"},
      {SYS_exit_group, "exit_group"},
  };
  const auto it = names.find(nr);
  return it == names.end() ? "" : it->second;
}

std::optional<std::string> trace_unusable() {
  // The probe forks a child, so its answer is worked out once and kept for the rest of the
  // process.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    if (runs_emulated()) return "the binary under test runs under qemu-user, which ptrace cannot see through";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(111);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child stops itself with SIGSTOP when PTRACE_TRACEME worked, so an exit at this first
    // wait means that it was refused.
    if (WIFEXITED(status)) return "ptrace is not permitted here";
    __ptrace_syscall_info info{};
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD);
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
    ::waitpid(pid, &status, 0);
    const long got = ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    if (got <= 0) return "the kernel has no PTRACE_GET_SYSCALL_INFO (Linux 5.3)";
#if !defined(__x86_64__) && !defined(__aarch64__)
    return "making a system call fail is written for x86-64 and aarch64 only";
#else
    return std::nullopt;
#endif
  }();
  return why;
}

Traced::Traced(const RunOptions& options, const std::string& program)
    : out_path_(temporary_file("out")), err_path_(temporary_file("err")) {
  // argv points into these strings, so they must stay unchanged until the exec. They are built
  // before the fork, leaving the child only to use them.
  std::vector<std::string> words = command_words(options, program);
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    set_child_environment(options.env);
    // Set after options.env, so these values win where both name the same variable.
    for (const auto& [name, value] : traced_environment())
      ::setenv(name.c_str(), value.c_str(), 1);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    if (null < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    // A signal mask survives exec, so signals blocked in the test process would otherwise stay
    // blocked in the program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Asked for last, so that a failure in the setup above is a plain exit. Once traced, a
    // successful exec stops the child with SIGTRAP, which is the stop the parent waits for.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // The first stop is the exec's; from then on every system call stops twice, and exec events of
  // setpriv's own exec are told apart from signals.
  if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
    // The child never reached its exec. finish() then reports its exit status: 125 for ptrace, 126
    // for the setup, 127 for the exec.
    ended_ = true;
    status_ = status;
    return;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
}

Traced::~Traced() {
  // After the end the process has been reaped and its pid may belong to another one, so it must
  // not be signalled.
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

std::optional<int> Traced::resume(int request) {
  // A program killed from outside fails the request with ESRCH; it is reaped by the wait.
  ::ptrace(static_cast<__ptrace_request>(request), pid_, nullptr, std::exchange(pending_signal_, 0));
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) throw std::runtime_error("waitpid failed");
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    ended_ = true;
    status_ = status;
    return std::nullopt;
  }
  return status;
}

bool Traced::next_stop(Syscall& call) {
  if (ended_) return false;
  for (;;) {
    const std::optional<int> stopped = resume(PTRACE_SYSCALL);
    if (!stopped) return false;
    const int status = *stopped;
    if (!WIFSTOPPED(status)) continue;
    const int stop = WSTOPSIG(status);
    // PTRACE_O_TRACESYSGOOD sets bit 7 in system call stops: 5 | 0x80 = 133, which a real SIGTRAP
    // (5) cannot be mistaken for.
    if (stop == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) {
        throw std::runtime_error("PTRACE_GET_SYSCALL_INFO failed");
      }
      call = Syscall{};
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        call.nr = static_cast<long>(info.entry.nr);
        for (std::size_t i = 0; i < 6; ++i)
          call.args[i] = info.entry.args[i];
        // The kernel's exit record holds the result but not the number or arguments, so they are
        // kept here for the exit stop.
        entry_ = call;
        const std::string name = syscall_name(call.nr);
        calls_.push_back(name.empty() ? std::to_string(call.nr) : name);
        if (inject_) {
          // If the call cannot be skipped, failing_ stays false and the call runs with its true
          // result.
          if (const int err = inject_(call); err != 0 && skip_call(pid_)) {
            failing_ = true;
            fail_errno_ = err;
          }
        }
        return true;
      }
      if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        call.nr = entry_.nr;
        call.args = entry_.args;
        call.exit = true;
        call.result = info.exit.rval;
        // With an injected ENOENT (2), the skipped call comes back as -ENOSYS and is changed to
        // -2, both in the program's register and in what the test sees. The exchange clears the
        // mark, so the next call is not affected.
        if (std::exchange(failing_, false)) {
          set_result(pid_, -fail_errno_);
          call.result = -fail_errno_;
        }
        return true;
      }
      continue;
    }
    if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) continue;
    // Trap stops come from tracing; passing SIGTRAP on would by default kill the program.
    if (stop == SIGTRAP) continue;
    pending_signal_ = stop;  // a signal for the program: delivered as it resumes
  }
}

// Each search starts by resuming, so the stop the program is held at now is not matched again.
bool Traced::run_until(const std::function<bool(const Syscall&)>& match) {
  Syscall call;
  while (next_stop(call)) {
    if (match(call)) return true;
  }
  return false;
}

RunResult Traced::finish() {
  Syscall call;
  while (next_stop(call)) {
  }
  RunResult result;
  // A program killed by SIGKILL (9) gives 137, as in a shell.
  result.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : WIFSIGNALED(status_) ? 128 + WTERMSIG(status_) : -1;
  result.out = slurp(out_path_);
  result.err = slurp(err_path_);
  return result;
}

void Traced::send(int signal) const { ::kill(pid_, signal); }

// Other signals met on the way are kept for the next resume, and the loop steps again. A system
// call run by stepping is neither added to calls_ nor offered to inject_.
bool Traced::step() {
  if (ended_) return false;
  for (;;) {
    const std::optional<int> stopped = resume(PTRACE_SINGLESTEP);
    if (!stopped) return false;
    if (WIFSTOPPED(*stopped) && WSTOPSIG(*stopped) == SIGTRAP) return true;
    if (WIFSTOPPED(*stopped)) pending_signal_ = WSTOPSIG(*stopped);
  }
}

bool Traced::about_to_call(long nr) const {
#if defined(__x86_64__)
  user_regs_struct regs{};
  if (::ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) return false;
  // PEEKTEXT returns the word itself, and -1 is a possible word, so only errno tells a failure.
  errno = 0;
  const long text = ::ptrace(PTRACE_PEEKTEXT, pid_, regs.rip, nullptr);
  // The instruction's bytes are 0f 05, which read as 0x050f in the low half-word on this
  // little-endian machine; the rest of the word belongs to later instructions.
  return errno == 0 && (text & 0xffff) == 0x050f && static_cast<long>(regs.rax) == nr;  // syscall
#elif defined(__aarch64__)
  user_regs_struct regs{};
  iovec io{&regs, sizeof regs};
  if (::ptrace(PTRACE_GETREGSET, pid_, NT_PRSTATUS, &io) != 0) return false;
  errno = 0;
  const long text = ::ptrace(PTRACE_PEEKTEXT, pid_, regs.pc, nullptr);
  return errno == 0 && (text & 0xffffffff) == 0xd4000001 && static_cast<long>(regs.regs[8]) == nr;  // svc #0
#else
  (void)nr;
  return false;
#endif
}

// Each read stops at a page boundary, so that a string ending just before an unmapped page can
// still be read. With 4096-byte pages, address 0x1ff0 asks for 16 bytes first, then goes on at
// 0x2000.
std::string Traced::string_at(std::uint64_t address) const {
  std::string out;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  while (out.size() < 4096) {
    char buffer[4096];
    const std::size_t want = static_cast<std::size_t>(page - (address % page));
    iovec local{buffer, want};
    iovec remote{reinterpret_cast<void*>(address), want};
    const ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    // Unreadable memory ends the string: what was read so far is returned, or "" when the first
    // read fails.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\0') return out;
      out += buffer[i];
    }
    address += static_cast<std::uint64_t>(n);
  }
  return out;
}

std::string Traced::path_of(const Syscall& call) const {
  switch (call.nr) {
    case SYS_openat:
    case SYS_openat2:
    case SYS_newfstatat:
    case SYS_statx:
    case SYS_mkdirat:
    case SYS_unlinkat:
    case SYS_readlinkat: return string_at(call.args[1]);
    // The two-path calls also have their first path in args[1]; they are recognised by having a
    // second path that is not empty.
    default: return second_path_of(call).empty() ? "" : string_at(call.args[1]);
  }
}

std::string Traced::second_path_of(const Syscall& call) const {
  switch (call.nr) {
    case SYS_linkat:
#ifdef SYS_renameat
    case SYS_renameat:
#endif
    case SYS_renameat2: return string_at(call.args[3]);
    default: return "";
  }
}

}  // namespace kestrin::test
