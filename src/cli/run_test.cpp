/*
 * Checks make_absolute() against the process's real working directory, moved with chdir(). Each
 * case goes through absolute_or_failure(), which turns either outcome into one string, so that
 * paths and errors are compared alike. The directory helpers throw on failure, so a test does not
 * go on in the wrong place.
 */
#include "cli/run.hpp"

#include "support/fs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrin {
namespace {

std::string current_dir() {
  // Given a null buffer and size 0, getcwd() allocates one as long as the path needs; it must be
  // released with free().
  const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) {
    throw std::runtime_error("getcwd failed");
  }
  return cwd.get();
}

void change_dir(const std::string& path) {
  if (::chdir(path.c_str()) != 0) {
    throw std::runtime_error("chdir failed: " + path);
  }
}

// The absolute path, or "failed: " and the failure's messages.
std::string absolute_or_failure(std::string_view path) {
  const Result<std::string> absolute = make_absolute(path);
  if (absolute) {
    return *absolute;
  }
  std::string out = "failed:";
  for (const auto& message : absolute.error().chain()) {
    out += " " + message;
  }
  return out;
}

// Each test changes the process's working directory; it is put back afterwards.
class MakeAbsolute : public ::testing::Test {
protected:
  void TearDown() override { change_dir(saved_); }

  // Read at construction, before a test body can move; TearDown() leaves temp_ before its
  // destructor runs.
  const std::string saved_ = current_dir();
  test::TempDir temp_;
};

TEST_F(MakeAbsolute, RelativePathsAreAppendedToTheWorkingDirectoryLexically) {
  change_dir(temp_.path());
  // Asked of the kernel, since temp_.path() may go through a symbolic link that getcwd() shows
  // resolved.
  const std::string cwd = current_dir();
  struct Case {
    std::string path;
    std::string absolute;
  };
  const Case cases[] = {
      {"wt-a", cwd + "/wt-a"},       {"../wt-b", cwd + "/../wt-b"},
      {"./a//b/", cwd + "/./a//b/"}, {"missing/\xff", cwd + "/missing/\xff"},
      {"/srv/wt-a/", "/srv/wt-a/"},  {"//srv/../x", "//srv/../x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_or_failure(c.path), c.absolute) << c.path;
  }
  // The working directory's own trailing "/" is not doubled.
  change_dir("/");
  EXPECT_EQ(absolute_or_failure("wt-a"), "/wt-a");
}

TEST_F(MakeAbsolute, RemovedWorkingDirectoryFailsOnlyForRelativePaths) {
  test::make_dirs(temp_ / "gone");
  change_dir(temp_ / "gone");
  // Linux lets a process remove the directory it stands in; getcwd() then fails with ENOENT.
  ASSERT_EQ(::rmdir((temp_ / "gone").c_str()), 0);
  EXPECT_EQ(absolute_or_failure("wt-a"), "failed: No such file or directory (os error 2)");
  EXPECT_EQ(absolute_or_failure("/srv/wt-a"), "/srv/wt-a");
}

}  // namespace
}  // namespace kestrin
