// system_error_text: how an operating-system error number is shown to users everywhere.
#pragma once

#include <string>

namespace kestrin::sys {

// The C library's description of `err` followed by " (os error N)",
// e.g. "Permission denied (os error 13)".
std::string system_error_text(int err);

}  // namespace kestrin::sys
