// Ending signals: the signals whose default action ends the process, caught, or held back for a while.
#pragma once

#include <signal.h>

#include <cstdint>

namespace kestrin::sys {

constexpr std::uint64_t signal_bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// The kernel's mask of every signal whose default action ends the process: all of 1 to 64 (32 and
// 33 too, which the C library keeps for threads and its own signal calls refuse), but SIGKILL and
// SIGSTOP, which nothing can catch or hold, and those that stop, continue or are ignored.
constexpr std::uint64_t kEndingSignals =
    ~(signal_bit(SIGKILL) | signal_bit(SIGSTOP) | signal_bit(SIGTSTP) | signal_bit(SIGTTIN) | signal_bit(SIGTTOU) |
      signal_bit(SIGCONT) | signal_bit(SIGCHLD) | signal_bit(SIGURG) | signal_bit(SIGWINCH));

// Catches every ending signal with `handler`, which runs with all of them held, but for those
// ignored, which stay ignored: the ending signals are held meanwhile, so that none is caught before
// its old disposition is known (one held that is ignored again is dropped).
void catch_ending_signals(void (*handler)(int));

// For a handler of `sig`: puts back its default action and sends it again, so that the process ends
// by it as soon as the handler returns. Async-signal-safe.
void end_by(int sig);

// Holds back the ending signals while it lives: one that arrives meanwhile is delivered when it goes.
class EndingSignalsHeld {
public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
  std::uint64_t old_ = 0;
};

}  // namespace kestrin::sys
