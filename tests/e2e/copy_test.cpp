// End-to-end copying: failures of single files inside a whole run, which goes on and ends with status 0.
// The progress lines of files in one directory come in listing order, so they are compared sorted.
#include "support/fs.hpp"
#include "support/nobody_workspace.hpp"
#include "support/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace kestrin::test {
namespace {

struct Lines {
  std::string first;
  std::vector<std::string> middle;  // sorted
  std::vector<std::string> last;    // the summary's lines
};

// Splits `out` into the banner, the sorted progress lines and the last `summary_lines` lines.
Lines split_output(const std::string& out, std::size_t summary_lines) {
  std::vector<std::string> all;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    all.push_back(line);
  if (all.size() < 1 + summary_lines) return {out, {}, {}};
  const auto summary = all.end() - static_cast<std::ptrdiff_t>(summary_lines);
  std::vector<std::string> middle(all.begin() + 1, summary);
  std::sort(middle.begin(), middle.end());
  return {all.front(), middle, {summary, all.end()}};
}

// A file over the size limit fails alone: the old destination keeps its contents and bits, no
// temporary file is left beside it, and the next file of the run is copied.
TEST(CopyRun, FileOverTheSizeLimitFailsAloneAndLeavesTheOldDestination) {
  TempDir dir;
  write_file(dir / "src/.env", std::string(100000, 'x'), 0600);
  write_file(dir / "src/app/.env.local", "SMALL=1\n", 0644);
  write_file(dir / "dst/.env", "OLD=1\n", 0640);
  const RunResult r = run({.args = {"--source", dir / "src", "--target", dir / "dst"}, .max_file_size = 50000});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const Lines lines = split_output(r.out, 2);
  EXPECT_EQ(lines.first, "Copying .env files...");
  EXPECT_EQ(lines.middle,
            (std::vector<std::string>{
                "Copied app/.env.local",
                "Failed to copy " + dir / "src/.env" + " to " + dir / "dst/.env" + ": File too large (os error 27)",
            }));
  EXPECT_EQ(lines.last, (std::vector<std::string>{"Environment files copied (1).", "Copy failures: 1"}));
  EXPECT_EQ(describe_tree(dir / "dst"),
            (std::vector<std::string>{"f .env 0640 OLD=1\n", "d app/", "f app/.env.local 0644 SMALL=1\n"}));
}

TEST(CopyRun, PermissionFailuresAsAnotherUser) {
  std::string why_not;
  const auto workspace = NobodyWorkspace::make(why_not);
  if (!workspace) GTEST_SKIP() << why_not;
  const NobodyWorkspace& dir = *workspace;
  write_file(dir / "src/.env", "SECRET=1\n", 0600);          // root's: unreadable
  write_file(dir / "src/app/.env.local", "APP=1\n", 0644);  // readable, but dst/app cannot be made
  make_dirs(dir / "dst");                                    // root's, 0755
  const RunResult r = dir.run({.args = {"--source", dir / "src", "--target", dir / "dst"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const Lines lines = split_output(r.out, 2);
  EXPECT_EQ(lines.first, "Copying .env files...");
  EXPECT_EQ(lines.middle,
            (std::vector<std::string>{
                "Failed to copy " + dir / "src/.env" + " to " + dir / "dst/.env" + ": Permission denied (os error 13)",
                "Failed to create directory " + dir / "dst/app" + ": Permission denied (os error 13)",
            }));
  EXPECT_EQ(lines.last, (std::vector<std::string>{"No environment files copied.", "Copy failures: 2"}));
  EXPECT_EQ(describe_tree(dir / "dst"), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrin::test
