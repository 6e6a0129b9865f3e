#include "sys/signals.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace kestrin::sys {

namespace {

// The kernel's struct sigaction (the same on x86-64 and aarch64), and its calls made directly:
// the C library's refuse signals 32 and 33, or drop them from masks.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

long kernel_action(int sig, const KernelAction* action, KernelAction* old) {
  return ::syscall(SYS_rt_sigaction, sig, action, old, sizeof(std::uint64_t));
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld() {
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &kEndingSignals, &old_, sizeof old_);
}

EndingSignalsHeld::~EndingSignalsHeld() { ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_, nullptr, sizeof old_); }

void catch_ending_signals(void (*handler)(int)) {
  const EndingSignalsHeld held;
  // How a handler returns is the C library's business (on x86-64 through a restorer of its own), so
  // it installs the first one, for SIGTERM, and the kernel's record of it serves for the others.
  struct sigaction first {};
  first.sa_handler = handler;
  struct sigaction was_term {};
  KernelAction action{};
  if (::sigaction(SIGTERM, &first, &was_term) != 0 || kernel_action(SIGTERM, nullptr, &action) != 0) {
    return;
  }
  action.mask = kEndingSignals;  // one handler at a time
  for (int sig = 1; sig <= 64; ++sig) {
    KernelAction old{};
    if ((kEndingSignals & signal_bit(sig)) != 0 && kernel_action(sig, &action, &old) == 0 && old.handler == SIG_IGN) {
      kernel_action(sig, &old, nullptr);
    }
  }
  if (was_term.sa_handler == SIG_IGN) {
    ::sigaction(SIGTERM, &was_term, nullptr);
  }
}

void end_by(int sig) {
  const KernelAction fallback{};  // SIG_DFL
  kernel_action(sig, &fallback, nullptr);
  ::syscall(SYS_kill, ::getpid(), sig);
}

}  // namespace kestrin::sys
