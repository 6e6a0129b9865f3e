#include "sys/signals.hpp"

namespace kestrin::sys {

const sigset_t& ending_signals() {
  static const sigset_t set = [] {
    sigset_t out;
    ::sigemptyset(&out);
    // Everything from 1 to the last real-time signal ends the process by default, but these: the
    // ones that stop, continue or are ignored, and SIGKILL, which cannot be caught.
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
      switch (sig) {
        case SIGKILL:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGCONT:
        case SIGCHLD:
        case SIGURG:
        case SIGWINCH: continue;
        default: break;
      }
      // The C library keeps a few real-time signals below SIGRTMIN for itself.
      if (sig > 31 && sig < SIGRTMIN) {
        continue;
      }
      ::sigaddset(&out, sig);
    }
    return out;
  }();
  return set;
}

}  // namespace kestrin::sys
