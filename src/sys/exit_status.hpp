// The process's exit statuses, one for each way a run can end.
#pragma once

namespace kestrin {

inline constexpr int kExitSuccess = 0;     // run completed, help or version shown
inline constexpr int kExitFailure = 1;     // run ended by a RunError
inline constexpr int kExitUsage = 2;       // command line rejected
inline constexpr int kExitInternal = 101;  // standard output unwritable, or an internal check failed

}  // namespace kestrin
