// Refusing openat2 the way a container's seccomp filter does, for tests of the name-by-name lookups.
#pragma once

#include <optional>
#include <string>

namespace kestrin::test {

// Makes openat2 fail with ENOSYS in this process and in every program it starts from now on, as a
// seccomp filter that does not know the call does. Returns why it could not, or nothing.
std::optional<std::string> refuse_openat2();

// True when this test process runs in the mode where openat2 is refused: the environment variable
// KESTRIN_TEST_REFUSE_OPENAT2 is set, and the filter is installed before the first test.
bool openat2_refused_mode();

}  // namespace kestrin::test
