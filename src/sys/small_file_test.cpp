// read_small_file: only a regular file within the cap is read, and nothing else is opened or waited on.
#include "sys/small_file.hpp"

#include "support/fs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace kestrin::sys {
namespace {

constexpr std::size_t kCap = 1000;

TEST(ReadSmallFile, ReadsOnlyARegularFileWithinTheCap) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    Expected<std::string> expected;
  };
  const std::string at_cap(kCap, 'c');
  const std::string over_cap(kCap + 1, 'o');
  const auto regular = [](std::string contents) {
    return [contents](const std::string& path) { test::write_file(path, contents); };
  };
  const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << std::strerror(errno); };
  const auto linked = [](std::function<void(const std::string&)> make_target) {
    return [make_target](const std::string& path) {
      make_target(path + "-target");
      test::make_symlink(path + "-target", path);
    };
  };
  const Case cases[] = {
      {"small", regular("a=1\n"), "a=1\n"},
      {"empty", regular(""), ""},
      {"exactly the cap", regular(at_cap), at_cap},
      {"one byte over the cap", regular(over_cap), std::unexpected(EFBIG)},
      {"link to a small file", linked(regular("linked")), "linked"},
      {"link to a file over the cap", linked(regular(over_cap)), std::unexpected(EFBIG)},
      {"missing", [](const std::string&) {}, std::unexpected(ENOENT)},
      {"dangling link", [](const std::string& path) { test::make_symlink(path + "-gone", path); },
       std::unexpected(ENOENT)},
      {"directory", [](const std::string& path) { test::make_dirs(path); }, std::unexpected(EINVAL)},
      // Never opened: an open of a FIFO without a writer would wait for one.
      {"fifo", fifo, std::unexpected(EINVAL)},
      {"link to a fifo", linked(fifo), std::unexpected(EINVAL)},
      {"device", [](const std::string& path) { test::make_symlink("/dev/null", path); }, std::unexpected(EINVAL)},
      // Each link is read from the directory that holds it, as the kernel reads it.
      {"links relative to their own directories",
       [](const std::string& path) {
         const std::string dir = path.substr(0, path.rfind('/'));
         test::write_file(dir + "/b/target", "two hops");
         test::make_dirs(dir + "/a");
         test::make_symlink("../b/target", dir + "/a/link");
         test::make_symlink("a/link", path);
       },
       "two hops"},
      {"absolute link",
       [](const std::string& path) {
         test::write_file(path + "-abs", "absolute");
         test::make_symlink(path + "-abs", path);
       },
       "absolute"},
      {"link loop", [](const std::string& path) { test::make_symlink("file", path); }, std::unexpected(ELOOP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "file";
    c.make(path);
    EXPECT_EQ(read_small_file(path, kCap), c.expected);
  }
}

// A file that says it is smaller than it is (the kernel's files report no size): read up to the
// cap and no further, and then over the cap.
TEST(ReadSmallFile, StopsAtTheCapWhateverTheFileSaysItsSizeIs) {
  struct stat st {};
  if (::stat("/proc/self/status", &st) != 0) GTEST_SKIP() << "no /proc here to show it with";
  ASSERT_EQ(st.st_size, 0) << "the kernel's files were expected to report no size";
  EXPECT_EQ(read_small_file("/proc/self/status", 16), std::unexpected(EFBIG));
  const auto whole = read_small_file("/proc/self/status", kCap * 64);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->starts_with("Name:\t")) << *whole;
}

}  // namespace
}  // namespace kestrin::sys
