// NobodyWorkspace: a directory and a binary that uid 65534 can reach, wherever the checkout sits.
#pragma once

#include "support/fs.hpp"
#include "support/process.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::test {

// For tests that run kestrin as uid and gid 65534. The checkout, and with it the run's $TMPDIR and the
// built binary, may sit below a directory only root may enter (root's home, a `mktemp -d` directory),
// where that user reaches neither the files nor the binary. So the workspace is a directory that
// the user is seen to enter (nobody_can_enter()), and a binary the user cannot start where it is
// runs from a copy beside it. Removed with everything in it when dropped.
class NobodyWorkspace {
public:
  // Nothing, with `why_not` set, when the tests cannot run a program as uid 65534 (not root, no
  // setpriv), or that user can enter no place for it or start the binary under test from none.
  static std::unique_ptr<NobodyWorkspace> make(std::string& why_not);

  NobodyWorkspace(const NobodyWorkspace&) = delete;
  NobodyWorkspace& operator=(const NobodyWorkspace&) = delete;

  // An empty directory of root's, mode 0755, for the test's trees.
  const std::string& path() const { return work_; }
  // path() joined with `relative`.
  std::string operator/(std::string_view relative) const { return work_ + "/" + std::string(relative); }

  // The kestrin binary `program` as uid 65534 can start it: where it is, or a copy of it here
  // (under its own name, which the usage line shows). Nothing, with `why_not` set, when neither runs.
  std::optional<std::string> reachable(const std::string& program, std::string& why_not);
  // The binary under test as uid 65534 can start it.
  const std::string& kestrin() const { return kestrin_; }

  // run() of kestrin() as uid 65534.
  RunResult run(RunOptions options) const;

private:
  explicit NobodyWorkspace(std::unique_ptr<TempDir> root);

  std::unique_ptr<TempDir> root_;  // holds the work directory and the copied binaries
  std::string work_;
  std::string kestrin_;
  std::map<std::string, std::string> copies_;  // each program copied, to where
};

}  // namespace kestrin::test
