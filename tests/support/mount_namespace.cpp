/*
 * Starts unshare as a Started child whose shell makes the mounts, prints "ready" and then sleeps,
 * so that the child's pid names the namespace for as long as it lives. view() and run_in() reach
 * the mounts through that pid under /proc.
 */
#include "support/mount_namespace.hpp"

#include <unistd.h>

namespace kestrin::test {

std::unique_ptr<MountNamespace> MountNamespace::make(const std::string& mounts,
                                                     const std::vector<std::string>& operands, std::string& why_not) {
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter"}) {
    if (::access(tool, X_OK) != 0) {
      why_not = std::string(tool) + " is not installed";
      return nullptr;
    }
  }
  std::vector<std::string> words = {"/usr/bin/unshare",
                                    "--mount",
                                    "--propagation",
                                    "private",
                                    "/bin/sh",
                                    "-c",
                                    mounts + " && echo ready && exec sleep 600",
                                    "sh"};
  words.insert(words.end(), operands.begin(), operands.end());
  auto holder = std::make_unique<Started>(words);
  std::string line;
  // Waiting for "ready" ensures the mounts exist before view() or run_in() is used.
  if (!holder->read_line(line) || line != "ready") {
    why_not = "cannot mount in a private mount namespace: " + holder->wait().err;
    return nullptr;
  }
  return std::unique_ptr<MountNamespace>(new MountNamespace(std::move(holder)));
}

std::string MountNamespace::view(const std::string& path) const {
  return "/proc/" + std::to_string(holder_->pid()) + "/root" + path;
}

RunResult MountNamespace::run_in(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env) const {
  std::vector<std::string> words = {"--mount=/proc/" + std::to_string(holder_->pid()) + "/ns/mnt", "--", program};
  words.insert(words.end(), args.begin(), args.end());
  return run({.args = words, .env = env}, "/usr/bin/nsenter");
}

}  // namespace kestrin::test
