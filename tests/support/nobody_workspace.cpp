/*
 * Finds a form of each program that uid 65534 can start, by trying it with --version rather than
 * by judging permissions. make() builds the directories first and then resolves the kestrin binary
 * through reachable(), which falls back to a copy under the workspace root. Results are kept in
 * copies_, and run() uses the path that make() stored.
 */
#include "support/nobody_workspace.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <utility>

namespace kestrin::test {

namespace {

// Empty when uid 65534 can start the kestrin binary `program`; else what went wrong.
std::string fails_to_start(const std::string& program) {
  const RunResult r = run({.args = {"--version"}, .as_nobody = true}, program);
  if (r.status == 0) return "";
  std::string why = r.err;
  while (!why.empty() && why.back() == '\n')
    why.pop_back();
  // A program that failed silently is described by its status, such as "exit status 127", because
  // an empty string would read as success.
  return why.empty() ? "exit status " + std::to_string(r.status) : why;
}

void set_mode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
}

}  // namespace

NobodyWorkspace::NobodyWorkspace(std::unique_ptr<TempDir> root) : root_(std::move(root)), work_(*root_ / "work") {
  make_dirs(work_);
  // chmod ignores the umask, so the mode is exactly 0755 even where the umask would strip access
  // for others.
  set_mode(work_, 0755);
}

std::unique_ptr<NobodyWorkspace> NobodyWorkspace::make(std::string& why_not) {
  if (!can_run_as_nobody()) {
    why_not = "needs root and setpriv to run as an unprivileged user";
    return nullptr;
  }
  auto root = nobody_can_enter(why_not);
  if (!root) return nullptr;
  std::unique_ptr<NobodyWorkspace> workspace(new NobodyWorkspace(std::move(root)));
  const auto kestrin = workspace->reachable(kestrin_binary(), why_not);
  if (!kestrin) return nullptr;
  workspace->kestrin_ = *kestrin;
  return workspace;
}

std::optional<std::string> NobodyWorkspace::reachable(const std::string& program, std::string& why_not) {
  if (const auto copied = copies_.find(program); copied != copies_.end()) return copied->second;
  const std::string where_it_is = fails_to_start(program);
  // A program that starts in place is recorded as its own copy, so it is tried once. It also
  // counts in copies_.size(): if kestrin starts in place, the next program copied goes to bin1,
  // not bin0.
  if (where_it_is.empty()) return copies_[program] = program;
  // A directory of its own for each copy, so that every one keeps its program's name.
  const std::string directory = *root_ / ("bin" + std::to_string(copies_.size()));
  const std::string copy = directory + "/" + program.substr(program.rfind('/') + 1);
  make_dirs(directory);
  set_mode(directory, 0755);
  write_file(copy, read_file(program), 0755);
  const std::string copied = fails_to_start(copy);
  if (copied.empty()) return copies_[program] = copy;
  why_not = "uid 65534 can start neither " + program + " (" + where_it_is + ") nor a copy of it in " + directory +
            " (" + copied + ")";
  return std::nullopt;
}

RunResult NobodyWorkspace::run(RunOptions options) const {
  options.as_nobody = true;
  return kestrin::test::run(options, kestrin_);
}

}  // namespace kestrin::test
