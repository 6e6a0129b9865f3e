#include "sys/error_text.hpp"

#include <fmt/format.h>

#include <cstring>

namespace kestrin::sys {

std::string system_error_text(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* description = ::strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, err);
}

}  // namespace kestrin::sys
