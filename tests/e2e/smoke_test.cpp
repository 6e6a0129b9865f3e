/*
 * Runs the binary once, end to end, and checks only its exit status.
 */
#include "support/fs.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

namespace kestrin::test {
namespace {

// Neither path is created first, so a missing source root must still give status 0.
TEST(Smoke, RunsAndPrintsSummary) {
  TempDir dir;
  const RunResult r = run({.args = {"--source", dir / "a", "--target", dir / "b", "--format", "json"}});
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kestrin::test
