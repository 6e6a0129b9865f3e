// kestrin: copy .env files between git worktrees.
//
// Map of the sources (one folder per subsystem, all of it in one library):
//   cli/        the command line (parse_args) and the run driver (run_main, make_absolute)
//   error/      RunError, the failure report and the exit statuses
//   locations/  the copy locations: command line, .velmora/options.json, normalisation
//   discovery/  search roots, the directory walk, the dotenv name rule, and git's registry of the
//               worktrees, git directory and submodules a walk leaves out
//   copy/       copying one file without ever leaving it half-written or writing outside the
//               target (Target), and the copy's outcome in its own words (CopyError)
//   report/     CopySummary, the progress lines and the summary in text, JSON or boolean form
//   sys/        the OS layer, whose failures carry their errno (sys::Expected) or, beneath a held
//               root, the walk's own verdict (sys::Walked): descriptors and identities (fd,
//               identity), the one walker of directory names (confined), paths of any length
//               (open, path), bounded reads of repository files (small_file), errno text, UTF-8
//               and standard-stream writes
#include "cli/run.hpp"
#include "sys/output.hpp"

int main(int argc, char** argv) {
  kestrin::sys::prepare_standard_streams();
  return kestrin::run_main(argc, argv);
}
