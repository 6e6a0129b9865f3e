// Ending signals: the signals whose default action ends the process, and holding them back for a while.
#pragma once

#include <signal.h>

namespace kestrin::sys {

// Every signal whose default action ends the process (the real-time ones included), but SIGKILL and
// SIGSTOP, which nothing can catch or hold.
const sigset_t& ending_signals();

// Holds back the ending signals while it lives: one that arrives meanwhile is delivered when it goes.
class EndingSignalsHeld {
public:
  EndingSignalsHeld() { ::sigprocmask(SIG_BLOCK, &ending_signals(), &old_); }
  ~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
  sigset_t old_;
};

}  // namespace kestrin::sys
