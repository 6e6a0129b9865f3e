#include "support/seccomp.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kestrin::test {

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

// Installs the filter before the first test of a process started in the refused mode, so that the
// library's lookups and every kestrin the tests start meet ENOSYS from openat2.
class RefusedMode : public testing::Environment {
public:
  void SetUp() override {
    if (!openat2_refused_mode()) {
      return;
    }
    if (const auto why = refuse_openat2()) {
      GTEST_SKIP() << "openat2 cannot be refused here: " << *why;
    }
  }
};

[[maybe_unused]] testing::Environment* const kRefusedMode = testing::AddGlobalTestEnvironment(new RefusedMode);

}  // namespace

std::optional<std::string> refuse_openat2() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // Without CAP_SYS_ADMIN a filter needs no_new_privs; setpriv, which the tests use to change users
  // as root, works under it.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return std::string(std::strerror(errno));
  }
  return std::nullopt;
}

bool openat2_refused_mode() { return std::getenv("KESTRIN_TEST_REFUSE_OPENAT2") != nullptr; }

}  // namespace kestrin::test
