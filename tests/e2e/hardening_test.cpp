// Promises that hold while another process changes the target, and where the system refuses what a
// copy usually does: nothing outside the target is written, no temporary name survives, a
// destination holds its old contents or the whole new ones, a copy that cannot finish fails alone
// and the rest of the run goes on, memory running out ends the run with a report, and the user's
// own words reach a terminal only in a form that cannot drive it. Mounts are made in private mount
// namespaces of child processes; where mounting, tracing, a pseudo-terminal or another user is not
// available, the tests that need them skip.
#include "support/attribute.hpp"
#include "support/fs.hpp"
#include "support/mount_namespace.hpp"
#include "support/nobody_workspace.hpp"
#include "support/process.hpp"
#include "support/strace_log.hpp"
#include "support/terminal.hpp"
#include "sys/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kestrin::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

const std::string kBanner = "Copying .env files...\n";

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void give_to_nobody(const std::string& path, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;  // chown clears setgid
}

// The lines of `out` between the banner and the last `tail` lines, sorted: their order is the file
// system's listing order.
Lines sorted_middle(const std::string& out, std::size_t tail) {
  const Lines all = split_lines(out);
  if (all.size() < 1 + tail) return {"<too few lines>", out};
  Lines middle(all.begin() + 1, all.end() - static_cast<std::ptrdiff_t>(tail));
  std::sort(middle.begin(), middle.end());
  return middle;
}

ino_t inode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  return st.st_ino;
}

// --- A concurrent writer in the target -----------------------------------------------------------

// Keeps exchanging pairs of names in one directory with renameat2(RENAME_EXCHANGE), from a thread
// of the test, until stopped: each name is at every moment one of its pair's two entries, never
// missing, which is what a hostile process sharing the target can do fastest.
class Racer {
public:
  Racer(const std::string& dir, std::vector<std::pair<std::string, std::string>> pairs)
      : dir_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), pairs_(std::move(pairs)) {
    if (!dir_.valid()) throw std::runtime_error("open " + dir);
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        for (const auto& [a, b] : pairs_) {
          if (::renameat2(dir_.get(), a.c_str(), dir_.get(), b.c_str(), RENAME_EXCHANGE) == 0) {
            exchanges_.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
    });
  }
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;
  ~Racer() { stop(); }

  // Stops the thread and returns how many exchanges it made.
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return exchanges_.load();
  }

private:
  sys::Fd dir_;
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> exchanges_{0};
  std::thread thread_;
};

// A source with .env, .env.fifo and a/.env, and a target where each has a twin that leads out of
// it: .env (a regular file) beside k, a link to a file outside; .env.fifo (a FIFO the test reads)
// beside f, a link to another file outside; the directory a beside l, a link to a directory
// outside. Everything outside belongs to the user the run is made as and is writable, so that a
// copy that followed a link out would succeed and show.
struct RaceWorkspace {
  TempDir dir;
  std::string src = dir / "src";
  std::string dst = dir / "dst";
  std::string outside = dir / "outside";

  const std::string new_top = "NEW TOP=1\n";
  const std::string new_fifo = "NEW FIFO=1\n";
  const std::string new_a = "NEW A=1\n";
  const std::string old_top = "OLD TOP\n";
  const std::string old_a = "OLD A\n";

  RaceWorkspace() { lay_source(); }
  // In a directory below `parent`.
  explicit RaceWorkspace(const std::string& parent) : dir(parent) { lay_source(); }

  void lay_source() const {
    if (::chmod(dir.path().c_str(), 0755) != 0) throw std::runtime_error("chmod " + dir.path());
    write_file(src + "/.env", new_top, 0644);
    write_file(src + "/.env.fifo", new_fifo, 0644);
    write_file(src + "/a/.env", new_a, 0644);
  }

  // Lays the target and the area outside it afresh; `owner` owns what a run may write.
  void lay(uid_t owner) {
    remove_tree(dst);
    remove_tree(outside);
    write_file(outside + "/secret", "SECRET\n", 0666);
    write_file(outside + "/fifo-secret", "FIFO SECRET\n", 0666);
    write_file(outside + "/dir/.env.kept", "OUTSIDE\n", 0666);
    write_file(dst + "/.env", old_top, 0600);
    write_file(dst + "/a/.env", old_a, 0640);
    make_symlink(outside + "/secret", dst + "/k");
    make_symlink(outside + "/fifo-secret", dst + "/f");
    make_symlink(outside + "/dir", dst + "/l");
    if (::mkfifo((dst + "/.env.fifo").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    const std::pair<std::string, mode_t> owned[] = {
        {outside, 0777},
        {outside + "/secret", 0666},
        {outside + "/fifo-secret", 0666},
        {outside + "/dir", 0777},
        {outside + "/dir/.env.kept", 0666},
        {dst + "/.env", 0600},
        {dst + "/a", 0755},
        {dst + "/a/.env", 0640},
        {dst + "/.env.fifo", 0666},
    };
    for (const auto& [path, mode] : owned) {
      if (::chown(path.c_str(), owner, owner) != 0 || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot give away " + path);
      }
    }
  }
};

// Reads what is waiting in the FIFO `fd` (opened non-blocking) without waiting for more.
std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

// The check-then-use windows of the copy, hit at random by a racer that keeps exchanging a
// destination with a link that leads out of the target: a directory on the way (a <-> l), a regular
// file (.env <-> k) and a FIFO (.env.fifo <-> f). Catches a lookup or an open that follows a link the
// check did not see (writing outside the target), a temporary name left behind, and a destination
// left half-written. Each run must leave everything outside the target as it was, and each
// destination either as it was or holding the whole source; every outcome it prints must be one
// that the tree shows. As root the regular files are replaced through temporary files; as uid
// 65534 in a target directory that user cannot write, .env and the FIFO are written in place.
class HardeningConcurrentWriter : public testing::TestWithParam<bool> {};  // as uid 65534, else as root

TEST_P(HardeningConcurrentWriter, ExchangedNamesNeverLeadAWriteOutOfTheTarget) {
  constexpr int kRuns = 30;
  const bool as_nobody = GetParam();
  std::string why_not;
  std::unique_ptr<NobodyWorkspace> nobody;
  if (as_nobody) {
    nobody = NobodyWorkspace::make(why_not);
    if (!nobody) GTEST_SKIP() << why_not;
  }
  const auto made = nobody ? std::make_unique<RaceWorkspace>(nobody->path()) : std::make_unique<RaceWorkspace>();
  RaceWorkspace& w = *made;
  write_file(w.dir / "probe/x", "", 0600);
  write_file(w.dir / "probe/y", "", 0600);
  if (::renameat2(AT_FDCWD, (w.dir / "probe/x").c_str(), AT_FDCWD, (w.dir / "probe/y").c_str(), RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "the file system cannot exchange names: " << std::strerror(errno);
  }
  const std::string& src = w.src;
  const std::string& dst = w.dst;
  // Each outcome of a copy for every reason in `reasons`.
  const auto failures = [&](const Lines& reasons) {
    std::set<std::string> lines;
    for (const std::string& reason : reasons) {
      lines.insert("Failed to create directory " + dst + "/a: " + reason);
      for (const char* name : {".env", ".env.fifo", "a/.env"}) {
        lines.insert("Failed to copy " + src + "/" + name + " to " + dst + "/" + name + ": " + reason);
      }
    }
    return lines;
  };
  std::set<std::string> allowed =
      failures({"a symbolic link leads outside the target", "the destination changed while it was copied"});
  allowed.insert({"Copied .env", "Copied .env.fifo", "Copied a/.env"});

  const uid_t owner = as_nobody ? 65534 : ::geteuid();
  std::set<std::string> seen;
  std::uint64_t exchanges = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    w.lay(owner);
    const Lines outside_before = describe_tree(w.outside);
    const sys::Fd reader(::open((dst + "/.env.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    RunResult r;
    {
      Racer racer(dst, {{"a", "l"}, {".env", "k"}, {".env.fifo", "f"}});
      const RunOptions options{.args = {"--source", src, "--target", dst}};
      r = nobody ? nobody->run(options) : run(options);
      exchanges += racer.stop();
    }
    const std::string received = drain(reader.get());

    // Nothing outside the target changed, and no temporary name is left anywhere.
    EXPECT_EQ(describe_tree(w.outside), outside_before);
    EXPECT_EQ(temporary_names(dst), Lines{});
    EXPECT_EQ(temporary_names(w.outside), Lines{});

    // The run's own account: only outcomes from the list, counted in the summary.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(r.out.starts_with(kBanner)) << r.out;
    Lines all = split_lines(r.out);
    std::size_t copied = 0;
    std::size_t failed = 0;
    std::set<std::string> outcomes;
    for (std::size_t at = 1; at < all.size(); ++at) {
      const std::string& line = all[at];
      if (line.starts_with("Environment files copied (") || line == "No environment files copied." ||
          line.starts_with("Copy failures: ")) {
        continue;
      }
      seen.insert(line);
      outcomes.insert(line);
      // A name that turns into a link between its check and its use is a changed destination as
      // much as a file swapped in is, whichever call meets the change.
      EXPECT_TRUE(allowed.contains(line)) << "unexpected outcome: " << line;
      (line.starts_with("Copied ") ? copied : failed) += 1;
    }
    std::string summary =
        copied == 0 ? "No environment files copied.\n" : "Environment files copied (" + std::to_string(copied) + ").\n";
    if (failed > 0) summary += "Copy failures: " + std::to_string(failed) + "\n";
    EXPECT_TRUE(r.out.ends_with(summary)) << r.out;
    EXPECT_EQ(copied + failed, 3u) << r.out;

    // Every destination is its old self or the whole new copy, and holds the new one exactly when
    // the run says it was copied. The names of each pair may have ended either way round; a link
    // may have been renamed over by the copy, with the old file living on under the link's name.
    const std::string top_old = " " + octal(0600) + " " + w.old_top;
    const std::string top_new = " " + octal(0644) + " " + w.new_top;
    int top_new_count = 0;
    int a_new_count = 0;
    std::size_t entries = 0;
    for (const std::string& line : describe_tree(dst)) {
      ++entries;
      const bool known =
          line == "d a/" || line == "d l/" || line == "l a -> " + w.outside + "/dir" ||
          line == "l l -> " + w.outside + "/dir" || line == "f a/.env 0640 " + w.old_a ||
          line == "f l/.env 0640 " + w.old_a || line == "f a/.env 0644 " + w.new_a ||
          line == "f l/.env 0644 " + w.new_a || line == "f .env" + top_old || line == "f k" + top_old ||
          line == "f .env" + top_new || line == "f k" + top_new || line == "l .env -> " + w.outside + "/secret" ||
          line == "l k -> " + w.outside + "/secret" || line == "? .env.fifo" || line == "? f" ||
          line == "l .env.fifo -> " + w.outside + "/fifo-secret" || line == "l f -> " + w.outside + "/fifo-secret";
      EXPECT_TRUE(known) << "unexpected entry: " << line;
      if (line.ends_with(top_new)) ++top_new_count;
      if (line.ends_with(" 0644 " + w.new_a)) ++a_new_count;
    }
    EXPECT_EQ(entries, 7u) << ::testing::PrintToString(describe_tree(dst));
    EXPECT_EQ(top_new_count, outcomes.contains("Copied .env") ? 1 : 0);
    EXPECT_EQ(a_new_count, outcomes.contains("Copied a/.env") ? 1 : 0);
    EXPECT_EQ(received, outcomes.contains("Copied .env.fifo") ? w.new_fifo : "");
    if (::testing::Test::HasFailure()) break;
  }
  // A racer that never got to exchange anything would have tested nothing.
  EXPECT_GT(exchanges, 0u);
  std::string outcomes_seen;
  for (const std::string& line : seen)
    outcomes_seen += "\n  " + line;
  std::cout << "[   INFO   ] outcomes seen in " << kRuns << " runs, " << exchanges << " exchanges:" << outcomes_seen
            << "\n";
}

INSTANTIATE_TEST_SUITE_P(Users, HardeningConcurrentWriter, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "AsUid65534" : "AsRoot"; });

// --- Writing in place, as a user who cannot replace the file -------------------------------------

// The old destination, .env, belongs to uid 65534 and sits in a directory of root's that the user
// cannot write, so it can only be written in place; later/ belongs to the user, so later/.env is
// copied the usual way, after .env (the location "later" is searched after the whole root).
struct InPlaceWorkspace {
  std::string src;
  std::string dst;
  const std::string old_contents = "OLD=1\n";
  static constexpr mode_t kOldMode = 0600;
  static constexpr mode_t kNewMode = 0644;

  InPlaceWorkspace(std::string source, std::string target, const std::string& new_contents)
      : src(std::move(source)), dst(std::move(target)) {
    write_file(src + "/.env", new_contents, kNewMode);
    write_file(src + "/later/.env", "LATER=1\n", 0644);
  }

  // Lays the target; `seen` is the target as the test sees it (through a namespace's root).
  void lay(const std::string& seen) const {
    write_file(seen + "/.env", old_contents, kOldMode);
    make_dirs(seen + "/later");
    give_to_nobody(seen + "/.env", kOldMode);
    give_to_nobody(seen + "/later", 0755);
  }
};

// What an in-place run must show: .env failed with `error`, and alone: later/.env copied by the
// whole-root pass and again by its location; the old file's contents whole; no temporary name.
void expect_failed_alone(const RunResult& r, const InPlaceWorkspace& w, const std::string& seen,
                         const std::string& error) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with(kBanner)) << r.out;
  EXPECT_EQ(sorted_middle(r.out, 3),
            (Lines{"Copied later/.env", "Failed to copy " + w.src + "/.env to " + w.dst + "/.env: " + error}));
  EXPECT_TRUE(r.out.ends_with("\nCopied later/.env\nEnvironment files copied (2).\nCopy failures: 1\n")) << r.out;
  EXPECT_EQ(read_file(seen + "/.env"), w.old_contents);
  EXPECT_EQ(read_file(seen + "/later/.env"), "LATER=1\n");
  EXPECT_EQ(temporary_names(seen), Lines{});
}

// The old file's bits after its copy failed: a failed copy leaves the file as it was, and the
// source's bits (0644 here) would show an old secret of mode 0600 to everyone. Before, the bits were
// set before the room was reserved and left when reserving failed.
void expect_old_bits(const std::string& path) { EXPECT_EQ(octal(file_mode(path)), octal(InPlaceWorkspace::kOldMode)); }

// A file-size limit below the new contents: the room cannot be reserved (EFBIG), so the copy fails
// before a byte of the old file changes, and the run goes on. Catches a write in place that
// truncates first and loses the old contents past the limit.
TEST(HardeningInPlaceWrite, FileSizeLimitFailsTheCopyBeforeTheOldContentsChange) {
  std::string why_not;
  const auto nobody = NobodyWorkspace::make(why_not);
  if (!nobody) GTEST_SKIP() << why_not;
  const NobodyWorkspace& dir = *nobody;
  const InPlaceWorkspace w(dir / "src", dir / "dst", pattern(100000, 1));
  make_dirs(w.dst);
  ASSERT_NO_FATAL_FAILURE(w.lay(w.dst));
  const RunResult r =
      nobody->run({.args = {"--source", w.src, "--target", w.dst, "--location", "later"}, .max_file_size = 4096});
  expect_failed_alone(r, w, w.dst, "File too large (os error 27)");
  expect_old_bits(w.dst + "/.env");
}

// A full file system: a small tmpfs that has room for the old file and a little more, but not for
// the new contents. Catches the same loss as the size limit, on ENOSPC.
TEST(HardeningInPlaceWrite, FullFileSystemFailsTheCopyBeforeTheOldContentsChange) {
  std::string why_not;
  const auto nobody = NobodyWorkspace::make(why_not);
  if (!nobody) GTEST_SKIP() << why_not;
  const NobodyWorkspace& dir = *nobody;
  const std::string mount_point = dir / "mnt";
  make_dirs(mount_point);
  const auto ns =
      MountNamespace::make("mount -t tmpfs -o size=256k,mode=0755 kestrin-test \"$1\"", {mount_point}, why_not);
  if (!ns) GTEST_SKIP() << why_not;
  const InPlaceWorkspace w(dir / "src", mount_point, pattern(200000, 2));
  const std::string seen = ns->view(mount_point);
  ASSERT_NO_FATAL_FAILURE(w.lay(seen));
  write_file(seen + "/filler", std::string(150000, 'x'), 0600);  // about 100 KiB left

  const Lines words = command_words(
      {.args = {"--source", w.src, "--target", w.dst, "--location", "later"}, .as_nobody = true}, nobody->kestrin());
  const RunResult r = ns->run_in(words.front(), Lines(words.begin() + 1, words.end()));
  expect_failed_alone(r, w, seen, "No space left on device (os error 28)");
  expect_old_bits(seen + "/.env");
}

// Written in place, a file with another hard link would change under that name too, which may lie
// outside the target: the copy is refused, and neither name changes. Catches an in-place write that
// does not look at the link count.
TEST(HardeningInPlaceWrite, HardLinkedDestinationIsRefusedAndTheOtherLinkUnchanged) {
  std::string why_not;
  const auto nobody = NobodyWorkspace::make(why_not);
  if (!nobody) GTEST_SKIP() << why_not;
  const NobodyWorkspace& dir = *nobody;
  const InPlaceWorkspace w(dir / "src", dir / "dst", "NEW=1\n");
  make_dirs(w.dst);
  ASSERT_NO_FATAL_FAILURE(w.lay(w.dst));
  make_dirs(dir / "outside");
  ASSERT_EQ(::link((w.dst + "/.env").c_str(), (dir / "outside/linked").c_str()), 0);
  const RunResult r = nobody->run({.args = {"--source", w.src, "--target", w.dst, "--location", "later"}});
  expect_failed_alone(r, w, w.dst, "the destination has other hard links and cannot be written in place");
  EXPECT_EQ(describe_tree(dir / "outside"), Lines{"f linked 0600 OLD=1\n"});
  EXPECT_EQ(octal(file_mode(w.dst + "/.env")), octal(InPlaceWorkspace::kOldMode));
}

// --- Directories that keep every name they have -------------------------------------------------

// An append-only directory takes new names but never gives one back: a copy that went through a
// temporary name there could never rename it over the old file nor remove it, and the whole new
// secret would stay under that name. The old file is written in place instead (same inode), and
// a new one is linked in whole. An immutable directory takes no new name at all: the old file is
// still written in place, and the new one fails as the system refuses it. Neither ever shows a
// temporary name.
class HardeningKeptNames : public testing::TestWithParam<char> {};  // the attribute: a or i

TEST_P(HardeningKeptNames, DirectoriesAreWrittenInPlace) {
  const char attribute = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "chattr +" << attribute << " needs root";
  struct Case {
    char flag;
    Lines lines;  // between the banner and the summary, sorted
    std::string summary;
    Lines tree;
  };
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  write_file(src + "/.env", "NEW=1\n", 0640);
  write_file(src + "/.env.new", "ADDED=1\n", 0600);
  const Case cases[] = {
      {'a',
       {"Copied .env", "Copied .env.new"},
       "Environment files copied (2).\n",
       {"f .env 0640 NEW=1\n", "f .env.new 0600 ADDED=1\n"}},
      {'i',
       {"Copied .env",
        "Failed to copy " + src + "/.env.new to " + dst + "/.env.new: Operation not permitted (os error 1)"},
       "Environment files copied (1).\nCopy failures: 1\n",
       {"f .env 0640 NEW=1\n"}},
  };
  const Case* found =
      std::find_if(std::begin(cases), std::end(cases), [&](const Case& c) { return c.flag == attribute; });
  ASSERT_NE(found, std::end(cases)) << attribute;
  const Case& c = *found;
  write_file(dst + "/.env", "OLD\n", 0604);
  const ino_t old_inode = inode(dst + "/.env");
  std::string why_not;
  const auto flag = Attribute::set(dst, c.flag, why_not);
  if (!flag) GTEST_SKIP() << why_not;
  const RunResult r = run({.args = {"--source", src, "--target", dst}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with(kBanner)) << r.out;
  EXPECT_TRUE(r.out.ends_with(c.summary)) << r.out;
  EXPECT_EQ(sorted_middle(r.out, split_lines(c.summary).size()), c.lines);
  EXPECT_EQ(describe_tree(dst), c.tree);
  EXPECT_EQ(inode(dst + "/.env"), old_inode) << "replaced instead of written in place";
}

INSTANTIATE_TEST_SUITE_P(Attributes, HardeningKeptNames, testing::Values('a', 'i'),
                         [](const testing::TestParamInfo<char>& info) {
                           return info.param == 'a' ? "AppendOnly" : "Immutable";
                         });

// --- No linking by descriptor, and no /proc ------------------------------------------------------

using Call = TracedCall;

// Why strace cannot trace the binary under test inside `ns`, or nothing when it can.
std::optional<std::string> strace_unusable(const MountNamespace& ns) {
  if (auto why = kestrin::test::strace_unusable()) return why;
  const RunResult traced = ns.run_in("/usr/bin/strace", {"-f", "-o", "/dev/null", "/bin/true"});
  if (traced.status != 0) return "strace cannot trace here: " + traced.err;
  return std::nullopt;
}

// Before Linux 6.10 an unprivileged process cannot link an unnamed file by its descriptor, and
// without /proc (a minimal chroot, a sandbox) it cannot link it through /proc/self/fd either. strace
// refuses both links (ENOENT) with /proc hidden under an empty tmpfs: the first copy is made again
// under a temporary name, and so is every later one, which the trace shows, and the run copies every
// file whole with its exact bits. Catches every new file failing where unnamed files cannot be
// linked.
TEST(HardeningUnlinkableUnnamedFile, EveryFileIsCopiedThroughANamedTemporaryFile) {
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  write_file(src + "/.env", "REPLACED=1\n", 0640);
  write_file(src + "/.env.local", "LOCAL=1\n", 0600);
  write_file(src + "/sub/.env", "SUB=1\n", 02640);
  write_file(src + "/sub/deeper/.env.test", "TEST=1\n", 0400);
  write_file(dst + "/.env", "OLD=1\n", 0644);
  std::string why_not;
  const auto ns = MountNamespace::make("mount -t tmpfs -o size=16k,mode=0555 kestrin-test /proc", {}, why_not);
  if (!ns) GTEST_SKIP() << why_not;
  if (const auto why = strace_unusable(*ns)) GTEST_SKIP() << *why;
  const RunResult bare = ns->run_in(kestrin_binary(), {"--version"}, traced_environment());
  // A sanitizer build reads its options and its own name through /proc.
  if (bare.status != 0 || !bare.err.empty()) GTEST_SKIP() << "the binary cannot run without /proc here: " << bare.err;

  const std::string trace = dir / "trace";
  const RunResult r = ns->run_in("/usr/bin/strace",
                                 {"-f", "-o", trace, "-e", "trace=openat,linkat,renameat,renameat2", "-e",
                                  "inject=linkat:error=ENOENT", kestrin_binary(), "--source", src, "--target", dst},
                                 traced_environment());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with(kBanner)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nEnvironment files copied (4).\n")) << r.out;
  EXPECT_EQ(sorted_middle(r.out, 1),
            (Lines{"Copied .env", "Copied .env.local", "Copied sub/.env", "Copied sub/deeper/.env.test"}));
  EXPECT_EQ(describe_tree(dst), describe_tree(src));

  // One unnamed file tried, its links refused; then one named temporary file per copy, each renamed
  // to its destination: over the old .env, and without replacing anything for the new ones.
  std::set<std::string> created;
  std::set<std::string> renamed;
  std::map<std::string, std::string> destination_of;
  int unnamed = 0;
  for (const Call& c : read_trace(trace)) {
    if (c.name == "linkat") {
      EXPECT_NE(c.line.find("(INJECTED)"), std::string::npos) << c.line;
    } else if (c.name == "openat" && c.line.find("O_TMPFILE") != std::string::npos) {
      ++unnamed;
    } else if (c.name == "openat" && !c.strings.empty() && c.strings[0].starts_with(".kestrin-tmp-")) {
      EXPECT_NE(c.line.find("O_CREAT|O_EXCL"), std::string::npos) << c.line;
      EXPECT_GE(c.result, 0) << c.line;
      created.insert(c.strings[0]);
    } else if ((c.name == "renameat" || c.name == "renameat2") && c.strings.size() == 2) {
      EXPECT_EQ(c.result, 0) << c.line;
      renamed.insert(c.strings[0]);
      destination_of[c.strings[0]] = c.name + " " + c.strings[1];
    }
  }
  EXPECT_EQ(unnamed, 1);
  EXPECT_EQ(created.size(), 4u);
  EXPECT_EQ(renamed, created);
  std::multiset<std::string> renames;
  for (const auto& [from, to] : destination_of)
    renames.insert(to);
  EXPECT_EQ(renames, (std::multiset<std::string>{"renameat .env", "renameat2 .env", "renameat2 .env.local",
                                                 "renameat2 .env.test"}));
}

// --- Out of memory -------------------------------------------------------------------------------

// A failed allocation must end the run like any other failure that ends it: status 1 and one line
// on stderr, not an abort with a core dump, and the copies made before stay. Under an address-space
// limit too small for the names of 20000 files (the summary keeps each), but large enough for the
// binary to start, the run fails part way. Catches std::bad_alloc reaching std::terminate.
TEST(HardeningOutOfMemory, EndsTheRunWithAReportAndKeepsTheCopiesMade) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  if (runs_emulated()) {
    GTEST_SKIP() << "the binary under test runs under qemu-user, whose own address space an address-space limit "
                    "would measure";
  }
  // The release binary needs about 7 MiB to start and about 17 MiB for the whole run.
  const std::string limit = "--as=" + std::to_string(12 << 20);
  const RunResult version = run({.args = {limit, "--", kestrin_binary(), "--version"}}, "/usr/bin/prlimit");
  ASSERT_EQ(version.status, 0) << "the binary cannot start under " << limit << ": " << version.err;
  ASSERT_EQ(version.out, "kestrin 0.1.0\n");

  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  std::map<std::string, std::string> sources;
  for (int i = 0; i < 20000; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%05d", i);
    std::string name = ".env." + std::string(number);
    name += std::string(200 - name.size(), 'n');
    sources[name] = "K=" + std::string(number) + "\n";
    write_file(src + "/" + name, sources[name], 0644);
  }
  const RunResult r =
      run({.args = {limit, "--", kestrin_binary(), "--source", src, "--target", dst}}, "/usr/bin/prlimit");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Cannot allocate memory (os error 12)\n");
  ASSERT_TRUE(r.out.starts_with(kBanner)) << r.out.substr(0, 200);
  ASSERT_TRUE(r.out.ends_with("\n")) << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 300));
  const Lines lines = split_lines(r.out);
  std::size_t copied = 0;
  for (std::size_t at = 1; at < lines.size(); ++at) {
    ASSERT_TRUE(lines[at].starts_with("Copied ")) << lines[at];
    const std::string name = lines[at].substr(7);
    ASSERT_TRUE(sources.contains(name)) << lines[at];
    EXPECT_EQ(read_file(dst + "/" + name), sources[name]);
    ++copied;
  }
  EXPECT_GT(copied, 0u) << "the limit is too small for the run to copy anything";
  EXPECT_LT(copied, sources.size()) << "the limit is large enough for the whole run";
  // What is in the target is whole copies of sources, with their bits, and no temporary name.
  std::size_t present = 0;
  for (const std::string& line : describe_tree(dst)) {
    const std::size_t space = line.find(' ', 2);
    const std::string name = line.substr(2, space - 2);
    EXPECT_TRUE(sources.contains(name) && line == "f " + name + " 0644 " + sources[name]) << line;
    ++present;
  }
  EXPECT_GE(present, copied);
  EXPECT_LE(present, copied + 1);  // at most the one copy made but not yet reported
}

// --- The user's words on a terminal --------------------------------------------------------------

// Colour off, so that the terminal shows the words alone.
const Env kNoColour = {{"NO_COLOR", "1"}};

// A rejected command line echoes the user's words: a branch or path name that a script hands over
// may hold ESC, BEL, a C1 control (U+009B, CSI) or a line feed, which raw on a terminal could retitle
// or clear it or forge a line. On a terminal each shows as "?"; through a pipe the bytes are as
// given. The same for the program's own name from argv[0], in the usage line and in the help.
// Catches an echo that skips the terminal-safe form.
const std::string kWord =
    "a\x1b]0;x\x07"
    "b\xc2\x9b"
    "c\nd";
const std::string kWordShown = "a?]0;x?b?c?d";
const std::string kMore = "\n\nFor more information, try '--help'.\n";

struct RejectedWords {
  std::string name;
  Lines args;
  std::string raw;  // the error as written to a pipe; on a terminal kWord shows as kWordShown
};

// `text` as the terminal shows it.
std::string on_terminal(std::string text) {
  for (std::size_t at; (at = text.find(kWord)) != std::string::npos;)
    text.replace(at, kWord.size(), kWordShown);
  for (std::size_t at; (at = text.find('\x1b')) != std::string::npos;)
    text.replace(at, 1, "?");
  return text;
}

std::vector<RejectedWords> rejected_words() {
  const std::string usage = "\n\nUsage: dotferry [OPTIONS] --source <SOURCE> --target <TARGET>";
  return {
      {"UnexpectedArgument", {kWord}, "error: unexpected argument '" + kWord + "' found" + usage + kMore},
      {"InvalidFormatValue",
       {"--source", "a", "--target", "b", "--format", kWord},
       "error: invalid value '" + kWord + "' for '--format <FORMAT>'\n  [possible values: text, json, boolean]" +
           kMore},
      {"UndefinedOption", {"--" + kWord}, "error: unexpected argument '--" + kWord + "' found" + usage + kMore},
      {"UndefinedShortOption", {"-" + kWord.substr(1)}, "error: unexpected argument '-\x1b' found" + usage + kMore},
      {"UnexpectedValue",
       {"--source", "a", "--quiet=" + kWord},
       "error: unexpected value '" + kWord +
           "' for '--quiet' found; no more were expected\n\nUsage: dotferry --source <SOURCE> --target <TARGET> "
           "--quiet" +
           kMore},
  };
}

class HardeningRejectedWords : public testing::TestWithParam<RejectedWords> {};

TEST_P(HardeningRejectedWords, ThroughAPipeAreAsGiven) {
  const RejectedWords& c = GetParam();
  const RunResult piped = run({.args = c.args, .argv0 = "/usr/bin/dotferry"});
  EXPECT_EQ(piped.status, 2);
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.err, c.raw);
}

TEST_P(HardeningRejectedWords, OnATerminalShowControlCharactersAsQuestionMarks) {
  if (const auto why = terminal_unusable()) GTEST_SKIP() << *why;
  const RejectedWords& c = GetParam();
  const TerminalRun r = run_on_terminal(c.args, STDERR_FILENO, kNoColour, "/usr/bin/dotferry");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.piped, "");
  EXPECT_EQ(r.terminal, on_terminal(c.raw));
}

INSTANTIATE_TEST_SUITE_P(Words, HardeningRejectedWords, testing::ValuesIn(rejected_words()),
                         [](const testing::TestParamInfo<RejectedWords>& info) { return info.param.name; });

// The program's name, the last component of argv[0].
const std::string kName = "dot\x1b[31mferry\x07\xc2\x9b";
const std::string kNameShown = "dot?[31mferry??";
const std::string kHelpStart = "Copy .env files between worktrees\n\nUsage: ";
const std::string kHelpUsage = " [OPTIONS] --source <SOURCE> --target <TARGET>\n\nOptions:\n";
const std::string kErrorStart = "error: unexpected argument '-q' found\n\nUsage: ";
const std::string kErrorEnd = " [OPTIONS] --source <SOURCE> --target <TARGET>" + kMore;

TEST(HardeningProgramName, ThroughAPipeIsAsGiven) {
  const RunResult piped_error = run({.args = {"-q"}, .argv0 = "/usr/bin/" + kName});
  EXPECT_EQ(piped_error.status, 2);
  EXPECT_EQ(piped_error.err, kErrorStart + kName + kErrorEnd);
  const RunResult piped_help = run({.args = {"--help"}, .argv0 = "/usr/bin/" + kName});
  EXPECT_EQ(piped_help.status, 0);
  EXPECT_TRUE(piped_help.out.starts_with(kHelpStart + kName + kHelpUsage)) << piped_help.out;
}

TEST(HardeningProgramName, OnATerminalShowsControlCharactersAsQuestionMarks) {
  if (const auto why = terminal_unusable()) GTEST_SKIP() << *why;
  const TerminalRun error = run_on_terminal({"-q"}, STDERR_FILENO, kNoColour, "/usr/bin/" + kName);
  EXPECT_EQ(error.status, 2);
  EXPECT_EQ(error.terminal, kErrorStart + kNameShown + kErrorEnd);
  const TerminalRun help = run_on_terminal({"--help"}, STDOUT_FILENO, kNoColour, "/usr/bin/" + kName);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.piped, "");
  // The help as through a pipe, with only the name made safe.
  const RunResult piped_help = run({.args = {"--help"}, .argv0 = "/usr/bin/" + kName});
  ASSERT_TRUE(piped_help.out.starts_with(kHelpStart + kName)) << piped_help.out;
  std::string expected_help = piped_help.out;
  expected_help.replace(kHelpStart.size(), kName.size(), kNameShown);
  EXPECT_EQ(help.terminal, expected_help);
}

// --- A FIFO whose reader never reads -------------------------------------------------------------

// The destination .env is a FIFO with a reader (the test) that never reads, and the source is far
// larger than the pipe's buffer: the copy gives up once the FIFO has taken nothing for a while,
// fails with EAGAIN, and the run goes on to the later files. What got through is the start of the
// source. Catches a run that hangs for good on such a FIFO.
TEST(HardeningIdleFifoReader, CopyFailsAndTheRunGoesOn) {
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  const std::string big = pattern(1 << 20, 3);
  write_file(src + "/.env", big, 0600);
  write_file(src + "/later/.env", "LATER=1\n", 0644);
  make_dirs(dst);
  const std::string fifo = dst + "/.env";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const sys::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  ASSERT_EQ(::fcntl(reader.get(), F_SETPIPE_SZ, 65536), 65536);

  // The location "later" is searched after the whole root, so its copy follows the failure.
  const RunResult r = run({.args = {"--source", src, "--target", dst, "--location", "later"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with(kBanner)) << r.out;
  EXPECT_EQ(sorted_middle(r.out, 3),
            (Lines{"Copied later/.env", "Failed to copy " + src + "/.env to " + dst +
                                            "/.env: Resource temporarily unavailable (os error 11)"}));
  EXPECT_TRUE(r.out.ends_with("\nCopied later/.env\nEnvironment files copied (2).\nCopy failures: 1\n")) << r.out;
  EXPECT_EQ(describe_tree(dst), (Lines{"? .env", "d later/", "f later/.env 0644 LATER=1\n"}));
  const std::string received = drain(reader.get());
  EXPECT_GT(received.size(), 0u);
  EXPECT_LT(received.size(), big.size());
  EXPECT_TRUE(big.starts_with(received)) << "the FIFO received other bytes than the start of the source";
}

}  // namespace
}  // namespace kestrin::test
