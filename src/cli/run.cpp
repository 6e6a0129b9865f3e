#include "cli/run.hpp"

#include "cli/parse.hpp"
#include "discovery/discovery.hpp"
#include "error/exit_status.hpp"
#include "locations/locations.hpp"
#include "report/summary.hpp"
#include "sys/path.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>

namespace kestrin {

Result<std::string> make_absolute(std::string_view path) {
  if (path.starts_with('/')) {
    return std::string(path);
  }
  // getcwd(nullptr, 0) allocates as much as the path needs, however deep the directory is.
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    return std::unexpected(RunError::system(errno));
  }
  return sys::join_path(cwd.get(), path);
}

namespace {

Result<void> run(const Args& args) {
  auto source_root = make_absolute(args.source);
  if (!source_root) {
    return std::unexpected(std::move(source_root.error()));
  }
  auto target_root = make_absolute(args.target);
  if (!target_root) {
    return std::unexpected(std::move(target_root.error()));
  }
  std::optional<std::string> repo_root;
  if (args.repo) {
    auto absolute = make_absolute(*args.repo);
    if (!absolute) {
      return std::unexpected(std::move(absolute.error()));
    }
    repo_root = std::move(*absolute);
  }

  const std::vector<std::string> locations = resolve_locations(args.locations_json, args.location, repo_root);
  const std::vector<std::string> roots = search_roots(*source_root, repo_root);

  CopySummary summary;
  print_banner(args.quiet);
  if (auto searched = discover_and_copy(roots, locations, *target_root, args.quiet, summary); !searched) {
    return searched;
  }
  return print_summary(summary, args.format, args.quiet);
}

}  // namespace

int run_main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  if (auto outcome = run(args); !outcome) {
    report_failure(outcome.error());
  }
  return kExitSuccess;
}

}  // namespace kestrin
