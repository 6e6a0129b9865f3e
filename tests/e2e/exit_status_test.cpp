// How a run ends: statuses 0, 1, 2 and 101 with unwritable or closed standard streams, and the
// failure report of a run whose working directory has gone.
#include "support/fs.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::test {
namespace {

using Stdout = RunOptions::Stdout;

const std::string kEmptyRun = "Copying .env files...\nNo .env files found in any root.\nNo environment files copied.\n";

// A workspace with an empty source worktree; the target does not exist yet.
class ExitStatus : public ::testing::Test {
protected:
  void SetUp() override { make_dirs(dir_ / "source"); }

  std::vector<std::string> run_args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"--source", dir_ / "source", "--target", dir_ / "target"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  TempDir dir_;
};

TEST_F(ExitStatus, UnwritableStdoutEndsTheRunWith101) {
  struct Case {
    Stdout stdout_mode;
    std::string err;
  };
  const Case cases[] = {
      {Stdout::broken_pipe, "failed printing to stdout: Broken pipe (os error 32)\n"},
      {Stdout::dev_full, "failed printing to stdout: No space left on device (os error 28)\n"},
  };
  for (const auto& c : cases) {
    for (const auto& format : {"text", "json", "boolean"}) {
      const RunResult r = run({.args = run_args({"--format", format}), .stdout_mode = c.stdout_mode});
      EXPECT_EQ(r.status, 101) << format;
      EXPECT_EQ(r.err, c.err) << format;
    }
  }
}

TEST_F(ExitStatus, NothingToWriteMeansNothingFails) {
  // Quiet with the text format prints nothing, so a broken stdout goes unnoticed.
  const RunResult quiet = run({.args = run_args({"--quiet"}), .stdout_mode = Stdout::broken_pipe});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");

  // A closed stdout is opened on /dev/null at start: the output is discarded and the run completes.
  const RunResult closed = run({.args = run_args(), .stdout_mode = Stdout::closed});
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.err, "");
}

TEST_F(ExitStatus, HelpAndVersionIgnoreWriteFailures) {
  for (const auto mode : {Stdout::broken_pipe, Stdout::dev_full, Stdout::closed}) {
    for (const auto& flag : {"--help", "-h", "--version", "-V"}) {
      const RunResult r = run({.args = {flag}, .stdout_mode = mode});
      EXPECT_EQ(r.status, 0) << flag;
      EXPECT_EQ(r.err, "") << flag;
    }
  }
}

TEST_F(ExitStatus, ClosedStderrKeepsTheStatus) {
  const RunResult rejected = run({.args = {"--bogus"}, .close_stderr = true});
  EXPECT_EQ(rejected.status, 2);
  EXPECT_EQ(rejected.out, "");

  const RunResult completed = run({.args = run_args(), .close_stderr = true});
  EXPECT_EQ(completed.status, 0);
  EXPECT_EQ(completed.out, kEmptyRun);
}

// Runs kestrin with `args` from inside a directory of the workspace that is removed just before.
RunResult run_in_removed_directory(const TempDir& dir, const std::vector<std::string>& args,
                                   bool close_stderr = false) {
  make_dirs(dir / "gone");
  std::vector<std::string> words{"-c", "cd gone && rmdir ../gone && exec \"$0\" \"$@\"", kestrin_binary()};
  words.insert(words.end(), args.begin(), args.end());
  return run({.args = words, .cwd = dir.path(), .close_stderr = close_stderr}, "/bin/sh");
}

TEST_F(ExitStatus, RemovedWorkingDirectoryFailsARunWithARelativePath) {
  const std::string source = dir_ / "source";
  const std::string target = dir_ / "target";
  const std::vector<std::vector<std::string>> relative_runs = {
      {"--source", "source", "--target", target},
      {"--source", source, "--target", "../target"},
      {"--source", source, "--target", target, "--repo", "."},
  };
  for (const auto& args : relative_runs) {
    const RunResult r = run_in_removed_directory(dir_, args);
    EXPECT_EQ(r.status, 1) << args[1] << " " << args[3];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: No such file or directory (os error 2)\n");
  }
  // The report cannot be written, yet the status stays 1.
  const RunResult silent = run_in_removed_directory(dir_, relative_runs[0], true);
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.out, "");

  // The working directory is asked for only when a path is relative.
  const RunResult absolute = run_in_removed_directory(dir_, {"--source", source, "--target", target, "--repo", source});
  EXPECT_EQ(absolute.status, 0) << absolute.err;
  EXPECT_EQ(absolute.out, kEmptyRun);
  EXPECT_EQ(absolute.err, "");
}

TEST_F(ExitStatus, RelativePathsAreTakenFromTheWorkingDirectory) {
  write_file(dir_ / "source/.env", "A=1\n");
  make_dirs(dir_ / "target");
  const RunResult r =
      run({.args = {"--source", "source", "--target", "target/../copy", "--quiet"}, .cwd = dir_.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(describe_tree(dir_ / "copy"), std::vector<std::string>{"f .env 0644 A=1\n"});
}

}  // namespace
}  // namespace kestrin::test
