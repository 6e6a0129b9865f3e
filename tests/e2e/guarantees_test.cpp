// What a run promises beyond the copies themselves: a destination that already holds the source is
// not written at all; a file that replaces an existing one is on disk before it takes the name;
// names shown on a terminal cannot drive it; a file-size limit fails one copy, not the run; and an
// interrupt leaves no temporary name behind, even where the file system has no unnamed files.
#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/strace_log.hpp"
#include "support/terminal.hpp"
#include "sys/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrin::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kBanner = "Copying .env files...\n";

RunResult copy_run(const std::string& src, const std::string& dst, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"--source", src, "--target", dst};
  args.insert(args.end(), extra.begin(), extra.end());
  return run({.args = args});
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The entries of directory `path`, sorted, as "name mode size": a test of large files compares
// these rather than the contents.
std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& name : listing(path)) {
    struct stat st {};
    if (::lstat((path + "/" + name).c_str(), &st) != 0) continue;
    out.push_back(name + " " + octal(st.st_mode) + " " + std::to_string(st.st_size));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool is_temporary_name(const std::string& name) {
  static const std::regex temporary("\\.kestrin-tmp-[A-Za-z0-9]{12}");
  return std::regex_match(name, temporary);
}

// The lines of `out` between the first and the last `tail` lines, sorted: their order is the file
// system's listing order.
std::vector<std::string> sorted_middle(const std::string& out, std::size_t tail) {
  const std::vector<std::string> all = split_lines(out);
  if (all.size() < 1 + tail) return {"<too few lines>", out};
  std::vector<std::string> middle(all.begin() + 1, all.end() - static_cast<std::ptrdiff_t>(tail));
  std::sort(middle.begin(), middle.end());
  return middle;
}

// Identity and times of one entry, links not followed: a file written in place keeps its inode but
// not its times, a replaced one gets another inode, a chmod changes the ctime alone.
struct Stamp {
  ino_t inode = 0;
  timespec mtime{};
  timespec ctime{};
  uid_t owner = 0;
};

bool operator==(const Stamp& a, const Stamp& b) {
  return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
         a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec && a.owner == b.owner;
}

void PrintTo(const Stamp& s, std::ostream* os) {
  *os << "{inode " << s.inode << ", mtime " << s.mtime.tv_sec << "." << s.mtime.tv_nsec << ", ctime " << s.ctime.tv_sec
      << "." << s.ctime.tv_nsec << ", owner " << s.owner << "}";
}

Stamp stamp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  return {st.st_ino, st.st_mtim, st.st_ctim, st.st_uid};
}

// Every entry below `root`, and the root itself as ".", by relative path.
std::map<std::string, Stamp> stamps(const std::string& root) {
  std::map<std::string, Stamp> out{{".", stamp(root)}};
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string relative = pending.back();
    pending.pop_back();
    for (const std::string& name : listing(relative.empty() ? root : root + "/" + relative)) {
      const std::string path = relative.empty() ? name : relative + "/" + name;
      out[path] = stamp(root + "/" + path);
      struct stat st {};
      if (::lstat((root + "/" + path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) pending.push_back(path);
    }
  }
  return out;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Waits until the clock that stamps file times has moved past every time in `seen`, so that a write
// from now on cannot leave a time equal to the one it had.
void wait_for_later_times(const std::map<std::string, Stamp>& seen) {
  timespec latest{};
  for (const auto& [path, s] : seen) {
    if (later(s.mtime, latest)) latest = s.mtime;
    if (later(s.ctime, latest)) latest = s.ctime;
  }
  for (int i = 0; i < 10000; ++i) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (later(now, latest)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  throw std::runtime_error("the coarse clock does not move");
}

// A source tree with nested directories, an empty file, one larger than a read buffer and the
// special bits, and the target it is first copied into.
struct CopiedTree {
  TempDir dir;
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  RunResult first;

  CopiedTree() {
    write_file(src + "/.env", "A=1\n", 0644);
    write_file(src + "/.env.local", "B=2\n", 0600);
    write_file(src + "/apps/web/.env", "C=3\n", 0640);
    write_file(src + "/apps/web/config/.env.production", "D=4\n", 02640);
    write_file(src + "/packages/api/.env.test", "", 0400);
    write_file(src + "/big/.env", pattern(200000, 1), 0644);
    first = copy_run(src, dst, {"--format", "json"});
  }
};

TEST(IdenticalDestination, SecondRunLeavesEveryEntryOfTheTargetAsItWas) {
  CopiedTree tree;
  ASSERT_EQ(tree.first.status, 0) << tree.first.err;
  ASSERT_NE(tree.first.out.find("{\"copied\":6,\"failed\":0,"), std::string::npos) << tree.first.out;
  const std::map<std::string, Stamp> before = stamps(tree.dst);
  wait_for_later_times(before);

  const RunResult second = copy_run(tree.src, tree.dst, {"--format", "json"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  // Still copied: the same "Copied" lines, the same count and the same files in the summary.
  EXPECT_EQ(second.out, tree.first.out);
  EXPECT_EQ(stamps(tree.dst), before);
  EXPECT_EQ(describe_tree(tree.dst), describe_tree(tree.src));
}

// One difference of bytes or bits is enough for the destination to be replaced, by a new file; the
// owner is no difference.
struct Difference {
  std::string name;
  std::string source;
  mode_t source_mode;
  std::string old;
  mode_t old_mode;
  bool replaced;
  bool other_owner = false;
};

std::vector<Difference> differences() {
  const std::string text = "KEY=value\n";
  const std::string large = pattern(100000, 2);
  std::string large_last_changed = large;
  large_last_changed.back() = static_cast<char>(large.back() ^ 1);
  return {
      {"Identical", text, 0640, text, 0640, false},
      {"IdenticalButAnotherOwner", text, 0640, text, 0640, false, true},
      {"IdenticalLargeFile", large, 0600, large, 0600, false},
      {"OneByte", text, 0640, "KEY=valuE\n", 0640, true},
      {"TheLastByteOfALargeFile", large, 0600, large_last_changed, 0600, true},
      {"Longer", text, 0640, text + "X", 0640, true},
      {"Shorter", text, 0640, text.substr(0, text.size() - 1), 0640, true},
      {"Empty", text, 0640, "", 0640, true},
      {"Mode0600Against0640", text, 0640, text, 0600, true},
      {"SetgidOnTheDestination", text, 0640, text, 02640, true},
      {"SetgidOnTheSource", text, 02640, text, 0640, true},
      {"StickyOnTheDestination", text, 0640, text, 01640, true},
  };
}

class IdenticalDestinationDifference : public testing::TestWithParam<Difference> {};

TEST_P(IdenticalDestinationDifference, ASingleDifferenceReplacesTheFile) {
  const Difference& c = GetParam();
  if (c.other_owner && ::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  TempDir dir;
  write_file(dir / "src/.env", c.source, c.source_mode);
  write_file(dir / "dst/.env", c.old, c.old_mode);
  if (c.other_owner) {
    ASSERT_EQ(::chown((dir / "dst/.env").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((dir / "dst/.env").c_str(), c.old_mode), 0);  // chown clears setgid
  }
  const Stamp before = stamp(dir / "dst/.env");
  wait_for_later_times({{".env", before}});

  const RunResult r = copy_run(dir / "src", dir / "dst");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kBanner + "Copied .env\nEnvironment files copied (1).\n");
  EXPECT_EQ(describe_tree(dir / "dst"), std::vector<std::string>{"f .env " + octal(c.source_mode) + " " + c.source});
  const Stamp after = stamp(dir / "dst/.env");
  if (c.replaced) {
    EXPECT_NE(after.inode, before.inode) << "written in place instead of replaced";
  } else {
    EXPECT_EQ(after, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Differences, IdenticalDestinationDifference, testing::ValuesIn(differences()),
                         [](const testing::TestParamInfo<Difference>& info) { return info.param.name; });

// A destination that is a symbolic link, within the target, to a file that holds the source: the
// link stays, and neither it nor the file is written.
TEST(IdenticalDestination, LinkedDestinationHoldingTheSourceIsLeftAlone) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target, below the target root
  };
  TempDir dir;
  const std::string dst = dir / "dst";
  const Case cases[] = {
      {"relative link", {{".env", "shared/.env.real"}}},
      {"absolute link", {{".env", dst + "/shared/.env.real"}}},
      {"link to a link", {{".env", "shared/hop"}, {"shared/hop", ".env.real"}}},
  };
  write_file(dir / "src/.env", "LINKED=1\n", 0640);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    remove_tree(dst);
    write_file(dst + "/shared/.env.real", "LINKED=1\n", 0640);
    for (const auto& [link, target] : c.links)
      make_symlink(target, dst + "/" + link);
    const std::vector<std::string> tree = describe_tree(dst);
    const std::map<std::string, Stamp> before = stamps(dst);
    wait_for_later_times(before);

    const RunResult r = copy_run(dir / "src", dst);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + "Copied .env\nEnvironment files copied (1).\n");
    EXPECT_EQ(describe_tree(dst), tree);
    EXPECT_EQ(stamps(dst), before);
  }
}

// Write events in a set of watched directories, as "EVENT relative/path".
class DirectoryWatch {
public:
  static constexpr std::uint32_t kWrites =
      IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;

  // Watches `root` and every directory below it.
  explicit DirectoryWatch(const std::string& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!fd_.valid()) throw std::runtime_error("inotify_init1 failed");
    for (const auto& [relative, s] : stamps(root)) {
      const std::string path = relative == "." ? root : root + "/" + relative;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), kWrites | IN_ONLYDIR);
      if (wd < 0) throw std::runtime_error("inotify_add_watch " + path);
      directories_[wd] = relative == "." ? "" : relative + "/";
    }
  }

  // The events that arrived since the last call.
  std::vector<std::string> events() {
    static const std::pair<std::uint32_t, const char*> kNames[] = {
        {IN_CREATE, "IN_CREATE"},     {IN_MODIFY, "IN_MODIFY"},
        {IN_ATTRIB, "IN_ATTRIB"},     {IN_CLOSE_WRITE, "IN_CLOSE_WRITE"},
        {IN_MOVED_TO, "IN_MOVED_TO"}, {IN_MOVED_FROM, "IN_MOVED_FROM"},
        {IN_DELETE, "IN_DELETE"}};
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (const char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        for (const auto& [bit, text] : kNames) {
          if ((event->mask & bit) != 0) out.push_back(std::string(text) + " " + directories_[event->wd] + name);
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    return out;
  }

private:
  sys::Fd fd_;
  std::map<int, std::string> directories_;
};

// Reading is all a run does in a target that already holds the sources: a watcher of every
// directory sees no entry created, moved or removed and no file written or changed. A changed
// source shows what the watcher would see otherwise, in the changed file's directory alone.
TEST(IdenticalDestination, AWatcherOfTheTargetSeesNoWrite) {
  CopiedTree tree;
  ASSERT_EQ(tree.first.status, 0) << tree.first.err;
  DirectoryWatch watch(tree.dst);

  const RunResult second = copy_run(tree.src, tree.dst, {"--format", "json"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, tree.first.out);
  EXPECT_EQ(watch.events(), std::vector<std::string>{});

  write_file(tree.src + "/apps/web/.env", "C=changed\n", 0640);
  const RunResult third = copy_run(tree.src, tree.dst, {"--format", "json"});
  EXPECT_EQ(third.status, 0);
  const std::vector<std::string> events = watch.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "IN_MOVED_TO apps/web/.env"), events.end());
  for (const std::string& event : events) {
    EXPECT_NE(event.find(" apps/web/"), std::string::npos) << event;
    EXPECT_EQ(event.find(" apps/web/config/"), std::string::npos) << event;
  }
}

using Call = TracedCall;

bool opens(const Call& c) { return c.name == "open" || c.name == "openat" || c.name == "openat2" || c.name == "creat"; }

// Whether an open asks for anything but reading.
bool opens_for_writing(const Call& c) {
  const std::string& line = c.line;
  return c.name == "creat" || line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos ||
         line.find("O_CREAT") != std::string::npos || line.find("O_TRUNC") != std::string::npos ||
         line.find("O_TMPFILE") != std::string::npos;
}

// Every call that creates, names, removes, writes or syncs a file, or changes its bits, owner or
// times; writes to descriptors already open (standard output) are left out.
const char* const kWritingCalls =
    "/^(open|openat|openat2|creat|link|linkat|rename|renameat|renameat2|unlink|unlinkat|rmdir|mkdir|mkdirat|"
    "symlink|symlinkat|chmod|fchmod|fchmodat|chown|fchown|fchownat|lchown|truncate|ftruncate|fallocate|fsync|"
    "fdatasync|sync_file_range|copy_file_range|sendfile|sendfile64|splice|pwrite64|pwritev|pwritev2|utimensat|"
    "setxattr|fsetxattr|lsetxattr|removexattr|fremovexattr|lremovexattr)$";

// The second run into a target that holds every source opens files for reading and does nothing
// else of the kind; the first run, traced alike, shows that the trace catches what writes.
TEST(IdenticalDestination, SecondRunOnlyOpensFilesForReading) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  write_file(src + "/.env", "A=1\n", 0644);
  write_file(src + "/apps/web/.env.local", "B=2\n", 02600);
  write_file(src + "/big/.env.big", pattern(100000, 3), 0640);
  std::vector<std::vector<Call>> traces;
  std::string first_out;
  for (int i = 0; i < 2; ++i) {
    const std::string trace = dir / ("trace" + std::to_string(i));
    const RunResult r = run({.args = {"-f", "-o", trace, "-e", std::string("trace=") + kWritingCalls, kestrin_binary(),
                                      "--source", src, "--target", dst},
                             .env = traced_environment()},
                            "/usr/bin/strace");
    ASSERT_EQ(r.status, 0) << r.err;
    if (i == 0) first_out = r.out;
    EXPECT_EQ(r.out, first_out);
    traces.push_back(read_trace(trace));
  }
  std::vector<std::string> first_writes;
  for (const Call& c : traces[0]) {
    if (!opens(c) || opens_for_writing(c)) first_writes.push_back(c.name);
  }
  for (const char* expected : {"mkdirat", "linkat"}) {
    EXPECT_NE(std::find(first_writes.begin(), first_writes.end(), expected), first_writes.end()) << expected;
  }

  std::map<std::string, int> opened;  // by last path component
  for (const Call& c : traces[1]) {
    EXPECT_TRUE(opens(c) && !opens_for_writing(c)) << c.line;
    if (opens(c) && c.args.size() >= 2) opened[c.args[1].substr(c.args[1].rfind('/') + 1)] += 1;
  }
  // Each name is opened twice: the source, and the destination to compare it with.
  for (const char* name : {".env", ".env.local", ".env.big"})
    EXPECT_GE(opened[name], 2) << name;
  EXPECT_EQ(describe_tree(dst), describe_tree(src));
}

// A destination that existed is replaced by a file synced before the rename that gives it the name;
// a new destination takes its name without a sync. Follows each temporary file from its open to
// the name it ends under.
TEST(Durability, ReplacedFilesAreSyncedBeforeTheyTakeTheNameNewFilesAreNot) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  write_file(src + "/.env", "NEW=1\n", 0640);
  write_file(src + "/deep/er/.env.local", pattern(100000, 4), 0600);
  write_file(src + "/fresh/.env.new", "NEW=3\n", 0644);
  write_file(src + "/.env.fresh", "NEW=4\n", 0644);
  write_file(dst + "/.env", "OLD=1\n", 0640);
  write_file(dst + "/deep/er/.env.local", "OLD=2\n", 0600);
  const std::string trace = dir / "trace";
  const RunResult r =
      run({.args = {"-f", "-o", trace, "-e", "trace=openat,open,fsync,fdatasync,linkat,renameat,renameat2,rename",
                    kestrin_binary(), "--source", src, "--target", dst, "--quiet"},
           .env = traced_environment()},
          "/usr/bin/strace");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(describe_tree(dst), describe_tree(src));

  std::set<long> synced;                  // descriptors synced since they were opened
  std::map<std::string, long> temporary;  // temporary name -> the descriptor of its file
  std::map<std::string, bool> named;      // final name -> whether its file was synced first
  int syncs = 0;
  for (const Call& c : read_trace(trace)) {
    if (c.result < 0) continue;
    if (opens(c)) {
      synced.erase(c.result);
      const std::string& path = c.args.size() >= 2 ? c.args[1] : "";
      if (is_temporary_name(path.substr(path.rfind('/') + 1))) temporary[path.substr(path.rfind('/') + 1)] = c.result;
    } else if (c.name == "fsync" || c.name == "fdatasync") {
      synced.insert(std::stol(c.args.at(0)));
      ++syncs;
    } else if (c.name == "linkat") {
      // By descriptor (fd, "", dir, name) or, on older kernels, through /proc/self/fd/N.
      const std::string& from = c.args.at(1);
      const long fd = from.empty() ? std::stol(c.args.at(0)) : std::stol(from.substr(from.rfind('/') + 1));
      const std::string& name = c.args.at(3);
      if (is_temporary_name(name)) {
        temporary[name] = fd;
      } else {
        named[name] = synced.contains(fd);
      }
    } else if (c.name.starts_with("rename")) {
      const bool at = c.name != "rename";
      const std::string from = c.args.at(at ? 1 : 0);
      const std::string to = c.args.at(at ? 3 : 1);
      ASSERT_TRUE(temporary.contains(from)) << c.line;
      named[to.substr(to.rfind('/') + 1)] = synced.contains(temporary[from]);
    }
  }
  EXPECT_EQ(named, (std::map<std::string, bool>{
                       {".env", true}, {".env.local", true}, {".env.new", false}, {".env.fresh", false}}));
  EXPECT_EQ(syncs, 2);
}

// The control characters a terminal acts on: C0, DEL and C1 (U+0080 to U+009F, C2 80 to C2 9F).
// Returns the first one in `text` apart from line feeds, or nothing.
std::optional<std::size_t> control_character_at(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return i;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return i;
  }
  return std::nullopt;
}

// Names that arrive with a repository may hold escape sequences that retitle a window, clear the
// screen or do worse. On a terminal each control character of a progress, failure or not-found
// line is shown as "?"; through a pipe the bytes are as they were.
TEST(NamesOnATerminal, ControlCharactersInLinesAreShownAsQuestionMarks) {
  if (const auto why = terminal_unusable()) GTEST_SKIP() << *why;
  struct Name {
    std::string raw;    // below the source root
    std::string shown;  // on a terminal
  };
  const Name names[] = {
      {".env.a\x1b]0;x\x07"
       "b",
       ".env.a?]0;x?b"},
      {".env.nl\nCopied fake", ".env.nl?Copied fake"},
      {".env.del\x7f", ".env.del?"},
      {".env.csi\xc2\x9b"
       "2J",
       ".env.csi?2J"},
      {".env.nel\xc2\x85.c1\xc2\x80", ".env.nel?.c1?"},
      {".env.tab\tcr\r", ".env.tab?cr?"},
      {"dir\x1b[31m/.env", "dir?[31m/.env"},
      // No control character: U+00A0 right after the C1 range, U+00E9, U+2028.
      {".env.kept\xc2\xa0\xc3\xa9\xe2\x80\xa8", ".env.kept\xc2\xa0\xc3\xa9\xe2\x80\xa8"},
  };
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  for (const Name& name : names)
    write_file(src + "/" + name.raw, "X=1\n", 0600);
  // Failure lines: a destination that is a directory, and a directory whose place a file takes.
  const std::string to_directory = ".env.dir\x01";
  const std::string blocked = "blk\x1b[1m";
  write_file(src + "/" + to_directory, "X=1\n", 0600);
  write_file(src + "/" + blocked + "/.env", "X=1\n", 0600);
  const auto lay_target = [&] {
    remove_tree(dst);
    make_dirs(dst + "/" + to_directory);
    write_file(dst + "/" + blocked, "FILE\n", 0644);
  };
  const Name failures[] = {
      {"Failed to copy " + src + "/" + to_directory + " to " + dst + "/" + to_directory +
           ": Is a directory (os error 21)",
       "Failed to copy " + src + "/.env.dir? to " + dst + "/.env.dir?: Is a directory (os error 21)"},
      {"Failed to create directory " + dst + "/" + blocked + ": File exists (os error 17)",
       "Failed to create directory " + dst + "/blk?[1m: File exists (os error 17)"},
  };
  const std::string location = "gone\x1b[5m";
  const std::vector<std::string> args = {"--source", src, "--target", dst, "--location", location};
  const std::string summary = "Environment files copied (" + std::to_string(std::size(names)) +
                              ").\nCopy failures: " + std::to_string(std::size(failures)) + "\n";

  lay_target();
  const TerminalRun on_terminal = run_on_terminal(args, STDOUT_FILENO);
  EXPECT_EQ(on_terminal.status, 0);
  EXPECT_EQ(on_terminal.piped, "");
  std::vector<std::string> shown;
  for (const Name& line : failures)
    shown.push_back(line.shown);
  for (const Name& name : names)
    shown.push_back("Copied " + name.shown);
  std::sort(shown.begin(), shown.end());
  EXPECT_TRUE(on_terminal.terminal.starts_with(kBanner)) << on_terminal.terminal;
  EXPECT_TRUE(on_terminal.terminal.ends_with("\nNo .env files found for gone?[5m\n" + summary)) << on_terminal.terminal;
  EXPECT_EQ(sorted_middle(on_terminal.terminal, 3), shown);
  const auto control = control_character_at(on_terminal.terminal);
  EXPECT_FALSE(control.has_value()) << "at " << *control << ": " << on_terminal.terminal;

  // Through a pipe, the same run with its bytes untouched: each line once, and nothing else.
  lay_target();
  const RunResult piped = run({.args = args});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  std::vector<std::string> raw{"No .env files found for " + location};
  for (const Name& line : failures)
    raw.push_back(line.raw);
  for (const Name& name : names)
    raw.push_back("Copied " + name.raw);
  std::size_t expected_size = kBanner.size() + summary.size();
  for (const std::string& line : raw) {
    EXPECT_NE(piped.out.find("\n" + line + "\n"), std::string::npos) << line;
    expected_size += line.size() + 1;
  }
  EXPECT_EQ(piped.out.size(), expected_size) << piped.out;
}

// The JSON summary is the same on a terminal as through a pipe: escaped as JSON needs, which
// leaves DEL and the C1 characters as they are.
TEST(NamesOnATerminal, JsonSummaryIsTheSameAsThroughAPipe) {
  if (const auto why = terminal_unusable()) GTEST_SKIP() << *why;
  TempDir dir;
  write_file(dir /
                 "src/.env.a\x1b]0;x\x07"
                 "b\x7f\xc2\x9b",
             "X=1\n", 0600);
  const std::vector<std::string> args = {"--source", dir / "src", "--target", dir / "dst",
                                         "--quiet",  "--format",  "json"};
  const TerminalRun on_terminal = run_on_terminal(args, STDOUT_FILENO);
  EXPECT_EQ(on_terminal.status, 0);
  EXPECT_EQ(on_terminal.terminal,
            "{\"copied\":1,\"failed\":0,\"files\":[\".env.a\\u001b]0;x\\u0007b\x7f\xc2\x9b\"]}\n");
  remove_tree(dir / "dst");
  const RunResult piped = run({.args = args});
  EXPECT_EQ(piped.out, on_terminal.terminal);
}

// The report of a run that ends early names paths too: on a terminal its control characters are
// shown as "?", through a pipe they are as they were (a line feed in a cause is indented).
TEST(NamesOnATerminal, FailureReportOnATerminalShowsControlCharactersAsQuestionMarks) {
  if (const auto why = terminal_unusable()) GTEST_SKIP() << *why;
  TempDir dir;
  write_file(dir / "src/.env", "X=1\n", 0600);
  const std::string repo = dir / "repo\x1b]0;x\x07\nnext\xc2\x9b\x7f";
  const std::vector<std::string> args = {"--source", dir / "src", "--target", dir / "dst", "--repo", repo};
  const std::string missing = "No such file or directory (os error 2)";
  const auto report = [&](const std::string& cause) {
    return "Error: Failed to read directory entry\n\nCaused by:\n    0: IO error for operation on " + cause + ": " +
           missing + "\n    1: " + missing + "\n";
  };

  const TerminalRun on_terminal = run_on_terminal(args, STDERR_FILENO);
  EXPECT_EQ(on_terminal.status, 1);
  EXPECT_EQ(on_terminal.piped, kBanner + "Copied .env\n");
  EXPECT_EQ(on_terminal.terminal, report(dir / "repo?]0;x??next??"));

  const RunResult piped = run({.args = args});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, report(dir / "repo\x1b]0;x\x07\n       next\xc2\x9b\x7f"));
}

// Sets a signal's disposition to the default for the life of the object.
class DefaultDisposition {
public:
  explicit DefaultDisposition(int signal) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal_, &action, &old_);
  }
  ~DefaultDisposition() { ::sigaction(signal_, &old_, nullptr); }
  DefaultDisposition(const DefaultDisposition&) = delete;
  DefaultDisposition& operator=(const DefaultDisposition&) = delete;

private:
  int signal_;
  struct sigaction old_ {};
};

// A file past RLIMIT_FSIZE would end a process by SIGXFSZ. prlimit sets the limit and leaves the
// signal's disposition as inherited, the default here (a program that overruns the limit, dd, shows
// it), so what keeps the run going is the binary's own handling: that one copy fails with EFBIG,
// leaves no temporary file and no change to an old destination, and the copies after it are made.
TEST(FileSizeLimit, CopyPastTheLimitFailsAloneAndTheRunGoesOn) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  const DefaultDisposition sigxfsz(SIGXFSZ);
  TempDir dir;
  const RunResult probe =
      run({.args = {"--fsize=1000", "--", "/bin/dd", "if=/dev/zero", "of=" + dir / "probe", "bs=2000", "count=1"}},
          "/usr/bin/prlimit");
  ASSERT_EQ(probe.status, 128 + SIGXFSZ) << "a program past the limit must be ended by SIGXFSZ: " << probe.err;

  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  write_file(src + "/big/.env", pattern(100000, 5), 0600);
  write_file(src + "/old/.env.local", pattern(100000, 6), 0640);
  write_file(dst + "/old/.env.local", "OLD=1\n", 0604);
  write_file(src + "/later/.env", "LATER=1\n", 0644);
  // The location "later" is searched after the whole root, so its copy follows both failures.
  const RunResult r =
      run({.args = {"--fsize=50000", "--", kestrin_binary(), "--source", src, "--target", dst, "--location", "later"}},
          "/usr/bin/prlimit");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string too_large = ": File too large (os error 27)";
  EXPECT_TRUE(r.out.starts_with(kBanner)) << r.out;
  EXPECT_EQ(sorted_middle(r.out, 3),
            (std::vector<std::string>{
                "Copied later/.env",
                "Failed to copy " + src + "/big/.env to " + dst + "/big/.env" + too_large,
                "Failed to copy " + src + "/old/.env.local to " + dst + "/old/.env.local" + too_large,
            }));
  EXPECT_TRUE(r.out.ends_with("\nCopied later/.env\nEnvironment files copied (2).\nCopy failures: 2\n")) << r.out;
  EXPECT_EQ(describe_tree(dst), (std::vector<std::string>{"d big/", "d later/", "f later/.env 0644 LATER=1\n", "d old/",
                                                          "f old/.env.local 0604 OLD=1\n"}));
}

// The signals of Ctrl-C, a plain kill and a closed terminal.
const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Starts `words`, strace running kestrin with each data copy call held for seconds; once a
// temporary name shows in `directory`, sends `signal` to kestrin (strace's child) and waits for the
// end. strace ends the way kestrin did.
RunResult interrupt_while_copying(const std::vector<std::string>& words, const std::string& directory, int signal) {
  Started strace(words, traced_environment());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::vector<std::string> names = listing(directory);
    if (std::any_of(names.begin(), names.end(), is_temporary_name)) break;
    if (!strace.running() || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "no temporary name appeared in " << directory;
      return strace.wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::ifstream children("/proc/" + std::to_string(strace.pid()) + "/task/" + std::to_string(strace.pid()) +
                         "/children");
  pid_t kestrin = 0;
  if (!(children >> kestrin)) ADD_FAILURE() << "strace has no child";
  if (kestrin > 0) {
    EXPECT_EQ(::kill(kestrin, signal), 0);
  }
  return strace.wait();
}

// The strace words that hold every data copy call (copy_file_range, or read and write where the
// kernel declines it) for two seconds after it returns: time enough to see the temporary name and
// interrupt the run while the name holds part of the copy. `more` adds options before the program.
std::vector<std::string> slowed_copy(const std::vector<std::string>& more) {
  std::vector<std::string> words = {"/usr/bin/strace",
                                    "-f",
                                    "-o",
                                    "/dev/null",
                                    "-e",
                                    "trace=openat,copy_file_range,write",
                                    "-e",
                                    "inject=copy_file_range,write:delay_exit=2000000"};
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// Where the file system has no unnamed files (O_TMPFILE fails with EOPNOTSUPP), the copy is written
// under a temporary name. strace makes the one O_TMPFILE open of the run fail so, and an interrupt
// while the data is copied removes the name before the run ends by the signal; the old destination
// stays as it was.
TEST(InterruptedCopy, NamedTemporaryIsRemovedWhereUnnamedFilesAreRefused) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  TempDir dir;
  const std::string src = dir / "src";
  write_file(src + "/app/.env", pattern(20 << 20, 7), 0600);
  const auto lay_target = [&](const std::string& dst) {
    remove_tree(dst);
    write_file(dst + "/app/.env", "OLD=1\n", 0600);
  };

  // Which open of the run is the O_TMPFILE one: the runs differ only in the target's name.
  const std::string trace = dir / "trace";
  lay_target(dir / "probe");
  const RunResult probe = run({.args = {"-f", "-o", trace, "-e", "trace=openat", kestrin_binary(), "--quiet",
                                        "--source", src, "--target", dir / "probe"},
                               .env = traced_environment()},
                              "/usr/bin/strace");
  ASSERT_EQ(probe.status, 0) << probe.err;
  const std::vector<Call> calls = read_trace(trace);
  const auto unnamed = std::find_if(calls.begin(), calls.end(),
                                    [](const Call& c) { return c.line.find("O_TMPFILE") != std::string::npos; });
  ASSERT_NE(unnamed, calls.end()) << "no O_TMPFILE open in the run";
  const std::string nth = std::to_string(unnamed - calls.begin() + 1);

  const std::string dst = dir / "dst";
  for (const int signal : kInterrupts) {
    SCOPED_TRACE(strsignal(signal));
    lay_target(dst);
    std::vector<std::string> words = slowed_copy({"-e", "inject=openat:error=EOPNOTSUPP:when=" + nth, kestrin_binary(),
                                                  "--quiet", "--source", src, "--target", dst});
    const RunResult r = interrupt_while_copying(words, dst + "/app", signal);
    EXPECT_EQ(r.status, 128 + signal) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(dst + "/app"), std::vector<std::string>{".env 0600 6"});
    EXPECT_EQ(read_file(dst + "/app/.env"), "OLD=1\n");
  }
}

// The same on a real file system without unnamed files: a small vfat image, loop-mounted in a
// private mount namespace (needs root, loop devices and vfat; skipped where any is missing).
TEST(InterruptedCopy, NamedTemporaryOnVfatIsRemoved) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  std::string mkfs;
  for (const char* path : {"/usr/sbin/mkfs.vfat", "/sbin/mkfs.vfat"}) {
    if (::access(path, X_OK) == 0) mkfs = path;
  }
  if (mkfs.empty()) GTEST_SKIP() << "mkfs.vfat is not installed";
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  TempDir dir;
  const std::string image = dir / "fat.img";
  const std::string mount_point = dir / "mnt";
  make_dirs(mount_point);
  {
    const sys::Fd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
  }
  const RunResult made = run({.args = {image}}, mkfs);
  if (made.status != 0) GTEST_SKIP() << "mkfs.vfat failed: " << made.err;
  // "quiet" lets a chmod succeed where vfat cannot keep the bits.
  Started holder({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  "mount -o loop,quiet \"$1\" \"$2\" && echo ready && exec sleep 600", "sh", image, mount_point});
  std::string line;
  if (!holder.read_line(line) || line != "ready") GTEST_SKIP() << "cannot mount a vfat image: " << holder.wait().err;
  const std::string seen = "/proc/" + std::to_string(holder.pid()) + "/root" + mount_point;
  const std::string namespace_option = "--mount=/proc/" + std::to_string(holder.pid()) + "/ns/mnt";

  const std::string src = dir / "src";
  write_file(src + "/.env", pattern(20 << 20, 8), 0600);
  for (const int signal : kInterrupts) {
    SCOPED_TRACE(strsignal(signal));
    for (const std::string& name : listing(seen))
      ::unlink((seen + "/" + name).c_str());
    const RunResult r =
        interrupt_while_copying(slowed_copy({"/usr/bin/nsenter", namespace_option, "--", kestrin_binary(), "--quiet",
                                             "--source", src, "--target", mount_point}),
                                seen, signal);
    EXPECT_EQ(r.status, 128 + signal) << r.err;
    EXPECT_EQ(entries(seen), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestrin::test
