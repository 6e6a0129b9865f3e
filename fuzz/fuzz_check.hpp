// FUZZ_CHECK: stops a fuzz target with a message when a property it checks does not hold.
#pragma once

#include <cstdio>
#include <cstdlib>

// An abort is what libFuzzer and the replay driver both report as a failing input, with the input
// saved; the message says which property broke.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)
