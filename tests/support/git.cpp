/*
 * Runs git for the tests with a fixed identity and without the machine's system or user
 * configuration, so results do not depend on who runs them. Given a MountNamespace, the same
 * commands run inside it.
 */
#include "support/git.hpp"

#include "support/fs.hpp"
#include "support/process.hpp"

#include <stdexcept>

namespace kestrin::test {

const std::vector<std::pair<std::string, std::string>>& git_environment() {
  static const std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_AUTHOR_NAME", "t"},
      {"GIT_AUTHOR_EMAIL", "t@t"},        {"GIT_COMMITTER_NAME", "t"},  {"GIT_COMMITTER_EMAIL", "t@t"},
      {"HOME", "/nonexistent"},           {"GIT_TERMINAL_PROMPT", "0"},
  };
  return env;
}

std::vector<std::string> git_words(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> words = {"-C", dir, "-c", "protocol.file.allow=always", "-c", "init.defaultBranch=main"};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// `args` must not be empty: the error message takes its first word.
void git_in(const std::string& dir, const std::vector<std::string>& args, const MountNamespace* ns) {
  const RunResult r = ns != nullptr ? ns->run_in(kGitBinary, git_words(dir, args), git_environment())
                                    : run({.args = git_words(dir, args), .env = git_environment()}, kGitBinary);
  if (r.status != 0) {
    throw std::runtime_error("git " + args.front() + " in " + dir + " failed: " + r.err);
  }
}

void init_repository(const std::string& dir, const MountNamespace* ns) {
  // Git gets the plain path, while files written from this process need the namespace's view of
  // it.
  const auto seen = [&](const std::string& path) { return ns != nullptr ? ns->view(path) : path; };
  make_dirs(seen(dir));
  git_in(dir, {"init", "-q"}, ns);
  write_file(seen(dir + "/README"), "readme\n");
  git_in(dir, {"add", "README"}, ns);
  git_in(dir, {"commit", "-q", "-m", "first"}, ns);
}

}  // namespace kestrin::test
