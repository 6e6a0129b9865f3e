// kestrin: copy .env files between git worktrees.
//
// Map of the sources (one folder per subsystem, all of it in one library):
//   cli/        the command line (parse_args) and the run driver (run_main, make_absolute)
//   error/      RunError, the failure report and the exit statuses
//   locations/  the copy locations: command line, .velmora/options.json, normalisation
//   discovery/  search roots, the directory walk and the dotenv name rule
//   copy/       copying one file without ever leaving it half-written
//   report/     CopySummary, the banner and the summary in text, JSON or boolean form
//   sys/        file descriptors, errno text, UTF-8, paths and standard-stream writes
#include "cli/run.hpp"
#include "sys/output.hpp"

int main(int argc, char** argv) {
  kestrin::sys::prepare_standard_streams();
  return kestrin::run_main(argc, argv);
}
