// TempFile: bits set before any byte, the atomic replacement, and no name left behind on failure.
#include "copy/temp_file.hpp"

#include "support/fs.hpp"
#include "sys/fd.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <regex>
#include <string>
#include <vector>

namespace kestrin {
namespace {

using test::describe_tree;
using test::TempDir;
using test::write_file;

enum class Kind { unnamed_where_possible, named };

sys::Expected<TempFile> create(Kind kind, int dir, mode_t mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return kind == Kind::named ? TempFile::create_named(dir, mode, mask) : TempFile::create(dir, mode, mask);
}

const char* kind_name(Kind kind) { return kind == Kind::named ? "named" : "unnamed"; }

// The created file has its final bits and is still empty: its bits are settled before any byte
// goes in. A named one is the only new entry, under the reserved prefix; either kind leaves
// nothing behind when dropped without replacing anything.
TEST(TempFile, BitsAreFinalBeforeAnyByteAndNothingStaysWithoutReplace) {
  const mode_t old_mask = ::umask(0);  // a creation mode taken from the request would show up unmasked
  for (const Kind kind : {Kind::unnamed_where_possible, Kind::named}) {
    for (const mode_t mode : {mode_t{0600}, mode_t{0400}, mode_t{0644}, mode_t{0750}}) {
      TempDir dir;
      const sys::Fd handle(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
      {
        auto temp = create(kind, handle.get(), mode);
        ASSERT_TRUE(temp) << kind_name(kind) << " " << temp.error();
        struct stat st {};
        ASSERT_EQ(::fstat(temp->fd(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode) << kind_name(kind);
        EXPECT_EQ(st.st_size, 0) << kind_name(kind);
        const std::vector<std::string> entries = describe_tree(dir.path());
        if (kind == Kind::named) {
          ASSERT_EQ(entries.size(), 1u);
          char mode_text[8];
          std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(mode));
          const std::regex expected("f \\.kestrin-tmp-[A-Za-z0-9]{12} " + std::string(mode_text) + " ");
          EXPECT_TRUE(std::regex_match(entries[0], expected)) << entries[0];
        } else {
          EXPECT_EQ(entries, std::vector<std::string>{});
        }
      }
      EXPECT_EQ(describe_tree(dir.path()), std::vector<std::string>{}) << kind_name(kind);
    }
  }
  ::umask(old_mask);
}

TEST(TempFile, ReplaceTakesOverTheNameWhole) {
  for (const Kind kind : {Kind::unnamed_where_possible, Kind::named}) {
    TempDir dir;
    write_file(dir / ".env", "old contents\n", 0644);
    write_file(dir / "other", "untouched\n", 0644);
    const sys::Fd handle(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    auto temp = create(kind, handle.get(), 0640);
    ASSERT_TRUE(temp);
    ASSERT_EQ(::write(temp->fd(), "new\n", 4), 4);
    EXPECT_EQ(temp->replace(".env", true), TempFile::Replaced::done) << kind_name(kind);
    EXPECT_EQ(describe_tree(dir.path()), (std::vector<std::string>{"f .env 0640 new\n", "f other 0644 untouched\n"}))
        << kind_name(kind);
  }
}

// The names that appear in a directory, in order, as "create NAME", "from NAME" and "to NAME" for
// the two ends of a rename, with temporary names written as "temporary".
std::vector<std::string> name_events(int inotify) {
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[4096];
  ssize_t n;
  while ((n = ::read(inotify, buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const std::string name = event->name;
      const std::string kind = (event->mask & IN_CREATE) ? "create " : (event->mask & IN_MOVED_FROM) ? "from " : "to ";
      events.push_back(kind + (name.starts_with(".kestrin-tmp-") ? "temporary" : name));
      at += sizeof(inotify_event) + event->len;
    }
  }
  return events;
}

// An unnamed file takes a free name at once, so that no other name of it ever shows; only a taken
// name is replaced through a temporary name, renamed over it. A name said to be free that is taken
// fails with EEXIST and replaces nothing, so that the caller decides whether a name of ours may be
// made there.
TEST(TempFile, FreeNameIsLinkedWithoutATemporaryName) {
  TempDir dir;
  write_file(dir / "taken", "old\n", 0644);
  const sys::Fd handle(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
  const sys::Fd probe(::openat(handle.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!probe.valid()) GTEST_SKIP() << "no unnamed files here: " << std::strerror(errno);
  const sys::Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_GE(::inotify_add_watch(inotify.get(), dir.path().c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  for (const std::string name : {"free", "taken"}) {
    auto temp = create(Kind::unnamed_where_possible, handle.get(), 0640);
    ASSERT_TRUE(temp);
    ASSERT_EQ(::write(temp->fd(), "new\n", 4), 4);
    if (name == "taken") {
      EXPECT_EQ(temp->replace(name), std::unexpected(EEXIST));
      EXPECT_EQ(test::read_file(dir / "taken"), "old\n");
    }
    EXPECT_EQ(temp->replace(name, name == "taken"), TempFile::Replaced::done) << name;
  }
  EXPECT_EQ(name_events(inotify.get()),
            (std::vector<std::string>{"create free", "create temporary", "from temporary", "to taken"}));
  EXPECT_EQ(describe_tree(dir.path()), (std::vector<std::string>{"f free 0640 new\n", "f taken 0640 new\n"}));
}

TEST(TempFile, FailedReplaceLeavesTheDirectoryAsItWas) {
  for (const Kind kind : {Kind::unnamed_where_possible, Kind::named}) {
    TempDir dir;
    write_file(dir / ".env/inside", "a directory stands at the name\n", 0644);
    const sys::Fd handle(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
    {
      auto temp = create(kind, handle.get(), 0600);
      ASSERT_TRUE(temp);
      ASSERT_EQ(::write(temp->fd(), "new\n", 4), 4);
      EXPECT_EQ(temp->replace(".env", true), std::unexpected(EISDIR)) << kind_name(kind);
    }
    EXPECT_EQ(describe_tree(dir.path()),
              (std::vector<std::string>{"d .env/", "f .env/inside 0644 a directory stands at the name\n"}))
        << kind_name(kind);
  }
}

}  // namespace
}  // namespace kestrin
