// MountNamespace: mounts made for one test in a private mount namespace, invisible outside it.
#pragma once

#include "support/process.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kestrin::test {

// A private mount namespace, held open by a sleeping shell that made some mounts in it. Programs
// run in it through nsenter; the test sees its files through /proc/<pid>/root. When the holder is
// killed the namespace and its mounts go with it, and nothing ever showed outside.
class MountNamespace {
public:
  // Runs `mounts`, a shell command whose $1, $2, ... are `operands`. On refusal (no unshare or
  // nsenter, no right to mount, as in a minimal chroot) returns nothing and sets `why_not`.
  static std::unique_ptr<MountNamespace> make(const std::string& mounts, const std::vector<std::string>& operands,
                                              std::string& why_not);

  // `path` as seen inside the namespace.
  std::string view(const std::string& path) const;

  // Runs `program` with `args` in the namespace, the working directory that of the test.
  RunResult run_in(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) const;
  RunResult run_kestrin(const std::vector<std::string>& args) const { return run_in(kestrin_binary(), args); }

private:
  explicit MountNamespace(std::unique_ptr<Started> holder) : holder_(std::move(holder)) {}
  std::unique_ptr<Started> holder_;
};

}  // namespace kestrin::test
