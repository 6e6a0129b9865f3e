// Git for tests that build real repositories: a git that ignores the machine's configuration.
#pragma once

#include "support/mount_namespace.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kestrin::test {

inline constexpr const char* kGitBinary = "/usr/bin/git";

// The environment for git: no global or system configuration, an identity, no prompt.
const std::vector<std::pair<std::string, std::string>>& git_environment();

// The words after "git" that run `args` in `dir`, with local paths allowed as submodule sources
// and "main" as the first branch's name.
std::vector<std::string> git_words(const std::string& dir, const std::vector<std::string>& args);

// Runs git in `dir`, inside `ns` when given; a failure throws, with git's own message.
void git_in(const std::string& dir, const std::vector<std::string>& args, const MountNamespace* ns = nullptr);

// A repository at `dir` with one commit holding README ("readme\n"), made inside `ns` when given
// (the files written through its view).
void init_repository(const std::string& dir, const MountNamespace* ns = nullptr);

}  // namespace kestrin::test
