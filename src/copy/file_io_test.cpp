// copy_bytes with every kind of source and destination it meets, and the errors it reports.
#include "copy/file_io.hpp"

#include "support/fs.hpp"
#include "sys/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace kestrin {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return data;
}

// Opens a pipe holding `data`, its writing end closed: copy_file_range declines pipes.
sys::Fd pipe_holding(const std::string& data) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  EXPECT_EQ(::write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(ends[1]);
  return sys::Fd(ends[0]);
}

TEST(CopyBytes, CopiesEverythingFromTheOffsetToTheEnd) {
  struct Case {
    std::string name;
    std::function<sys::Fd(const TempDir&)> open_source;
    std::string expected;
  };
  const std::string big = pattern(300000);  // several buffers' worth for the read/write loop
  const auto regular = [](const std::string& data, off_t offset) {
    return [data, offset](const TempDir& dir) {
      write_file(dir / "in", data);
      sys::Fd fd(::open((dir / "in").c_str(), O_RDONLY));
      EXPECT_EQ(::lseek(fd.get(), offset, SEEK_SET), offset);
      return fd;
    };
  };
  const Case cases[] = {
      {"empty file", regular("", 0), ""},
      {"one byte", regular("x", 0), "x"},
      {"large file", regular(big, 0), big},
      {"from the offset on", regular("skipped|kept\n", 8), "kept\n"},
      {"pipe", [](const TempDir&) { return pipe_holding("through a pipe\n"); }, "through a pipe\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    sys::Fd in = c.open_source(dir);
    const sys::Fd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(copy_bytes(in.get(), out.get())) << c.name;
    EXPECT_EQ(read_file(dir / "out"), c.expected) << c.name;
  }
}

// Pseudo files report a size of 0 and have contents all the same. These two are fixed for the life of
// the process reading them (its arguments, and what the kernel handed it at exec), so a plain read
// gives what the copy must hold.
TEST(CopyBytes, PseudoFileWithoutSizeIsCopiedWhole) {
  for (const char* path : {"/proc/self/cmdline", "/proc/self/auxv"}) {
    TempDir dir;
    const sys::Fd in(::open(path, O_RDONLY));
    const int open_error = errno;
    if (!in.valid() && open_error == ENOENT) GTEST_SKIP() << "no /proc here";
    ASSERT_TRUE(in.valid()) << path << ": " << std::strerror(open_error);
    struct stat st {};
    ASSERT_EQ(::fstat(in.get(), &st), 0) << path;
    ASSERT_EQ(st.st_size, 0) << path << " reports a size: it does not test what this test is for";
    const sys::Fd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(copy_bytes(in.get(), out.get())) << path;
    const std::string expected = read_file(path);
    ASSERT_FALSE(expected.empty()) << path;
    EXPECT_EQ(read_file(dir / "out"), expected) << path;
  }
}

TEST(CopyBytes, IntoAPipe) {
  TempDir dir;
  write_file(dir / "in", "to a pipe\n");
  const sys::Fd in(::open((dir / "in").c_str(), O_RDONLY));
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const sys::Fd reader(ends[0]);
  sys::Fd writer(ends[1]);
  ASSERT_TRUE(copy_bytes(in.get(), writer.get()));
  writer.reset();
  char buffer[64];
  const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "to a pipe\n");
}

TEST(CopyBytes, ReportsTheErrorOfTheFailedWrite) {
  struct Case {
    std::string name;
    std::function<sys::Fd(const TempDir&)> open_destination;
    int error;
  };
  const Case cases[] = {
      {"full device", [](const TempDir&) { return sys::Fd(::open("/dev/full", O_WRONLY)); }, ENOSPC},
      {"read-only descriptor",
       [](const TempDir& dir) {
         write_file(dir / "out", "");
         return sys::Fd(::open((dir / "out").c_str(), O_RDONLY));
       },
       EBADF},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "in", "data\n");
    const sys::Fd in(::open((dir / "in").c_str(), O_RDONLY));
    const sys::Fd out = c.open_destination(dir);
    ASSERT_TRUE(out.valid()) << c.name;
    EXPECT_EQ(copy_bytes(in.get(), out.get()), std::unexpected(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace kestrin

namespace kestrin {
namespace {

// read_whole reads to the end the file has, whatever size it was said to have, and no more than
// one byte past `most`, by which a caller tells a file too large to hold.
TEST(ReadWhole, ReadsToTheEndOrOneBytePastTheBound) {
  struct Case {
    std::string name;
    std::string contents;
    off_t size;  // as the caller saw it
    std::size_t most;
    std::string expected;
  };
  const std::string big = pattern(300000);
  const Case cases[] = {
      {"empty", "", 0, 100, ""},
      {"the size seen", "A=1\n", 4, 100, "A=1\n"},
      {"grown since", big, 10, 1 << 20, big},
      {"shrunk since", "A=1\n", 300000, 1 << 20, "A=1\n"},
      {"larger than the bound", big, 300000, 1000, big.substr(0, 1001)},
      {"exactly the bound", big.substr(0, 1000), 1000, 1000, big.substr(0, 1000)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "in", c.contents);
    const sys::Fd in(::open((dir / "in").c_str(), O_RDONLY));
    ASSERT_EQ(::lseek(in.get(), 2, SEEK_SET), 2) << c.name;  // the offset plays no part, and stays
    const auto read = read_whole(in.get(), c.size, c.most);
    ASSERT_TRUE(read) << c.name;
    EXPECT_TRUE(*read == c.expected) << c.name << ": " << read->size() << " bytes";
    EXPECT_EQ(::lseek(in.get(), 0, SEEK_CUR), 2) << c.name;
  }
}

}  // namespace
}  // namespace kestrin
