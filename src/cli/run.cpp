#include "cli/run.hpp"

#include "cli/parse.hpp"
#include "copy/target.hpp"
#include "discovery/discovery.hpp"
#include "locations/locations.hpp"
#include "report/reporter.hpp"
#include "report/summary.hpp"
#include "sys/exit_status.hpp"
#include "sys/open.hpp"
#include "sys/path.hpp"

#include <cerrno>
#include <new>

namespace kestrin {

Result<std::string> make_absolute(std::string_view path) {
  if (path.starts_with('/')) {
    return std::string(path);
  }
  const auto cwd = sys::current_directory();
  if (!cwd) {
    return std::unexpected(RunError::system(cwd.error()));
  }
  return sys::join_path(*cwd, path);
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
  Reporter reporter(args.quiet, summary);
  reporter.banner();
  Target target(std::move(*target_root));
  if (auto searched = discover_and_copy(roots, locations, target, reporter); !searched) {
    return searched;
  }
  print_summary(summary, args.format, args.quiet);
  return {};
}

}  // namespace

int run_main(int argc, char** argv) {
  try {
    const auto args = parse_args(argc, argv);
    if (!args) {
      return args.error();  // help, version or a rejected command line, already written
    }
    if (auto outcome = run(*args); !outcome) {
      return report_failure(outcome.error());
    }
    return kExitSuccess;
  } catch (const std::bad_alloc&) {
    // Out of memory ends the run like any other failure: a status and a line a caller can read,
    // not an abort with a core dump after the files already copied. By the time it is caught here
    // the unwinding has freed what the run held, which leaves the report room enough.
    return report_failure(RunError::system(ENOMEM));
  }
}

}  // namespace kestrin
