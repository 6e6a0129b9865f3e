// Writing a destination in place, on the paths where that went wrong: a sparse old file on a full
// tmpfs, ramfs, an overlay's lower layer, a source that shrinks or has no size, a reservation that
// fails while another process changes the file, the signals the C library keeps for itself, and a
// source too large to be read whole. Windows are held under ptrace; mounts are made in a private
// mount namespace.
#include "support/attribute.hpp"
#include "support/fs.hpp"
#include "support/mount_namespace.hpp"
#include "support/nobody_workspace.hpp"
#include "support/process.hpp"
#include "support/traced.hpp"
#include "sys/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace kestrin::test {
namespace {

using Lines = std::vector<std::string>;

const std::string kBanner = "Copying .env files...\n";
const std::string kCopied = kBanner + "Copied .env\nEnvironment files copied (1).\n";

std::string failed_line(const std::string& src, const std::string& dst, const std::string& error) {
  return kBanner + "Failed to copy " + src + "/.env to " + dst + "/.env: " + error +
         "\nNo environment files copied.\nCopy failures: 1\n";
}

// Signals that dump core leave no core file here: the suite's binary sets no core size for all its
// tests (promises_test.cpp).

// --- on a file system mounted for the test ----------------------------------------------------------

// A target on a file system mounted for the case, holding an old .env of uid 65534 (mode 0600) in a
// root directory of root's (0755): run as uid 65534, kestrin can write the file but not replace it.
struct MountCase {
  std::string name;
  // The shell command that mounts the target at $1 and lays its .env; $2 is a scratch directory.
  std::string mounts;
  std::string source;           // the new contents, mode 0644
  std::string out_error;        // the failure text, or "" when the copy succeeds
  std::string expected;         // what the destination holds after the run
  mode_t expected_mode;
};

const std::string kOwnOld = "chown 65534:65534 \"$1/.env\" && chmod 0600 \"$1/.env\"";

std::vector<MountCase> mount_cases() {
  const std::string sparse_old = "OLD=1\n" + std::string(200000 - 6, '\0');
  const std::string big = pattern(200000, 21);
  return {
      // The old file is all hole but its first block: rewriting it needs new blocks as much as
      // growing would, and the tmpfs has about 100 KiB left. The write must not start. Before, room
      // was reserved only for growth, and the first 100 KiB were overwritten before ENOSPC.
      {"SparseOldFileOnAFullTmpfs",
       "mount -t tmpfs -o size=256k,mode=0755 kestrin-test \"$1\" && printf 'OLD=1\\n' >\"$1/.env\" && "
       "truncate -s 200000 \"$1/.env\" && " +
           kOwnOld + " && head -c 150000 /dev/zero >\"$1/filler\"",
       big, "No space left on device (os error 28)", sparse_old, 0600},
      // ramfs has no fallocate and tells no free space (statfs says 0 blocks). Before, every write
      // in place that made a file longer failed with ENOSPC there.
      {"GrowingFileOnRamfs",
       "mount -t ramfs -o mode=0755 kestrin-test \"$1\" && printf 'OLD=1\\n' >\"$1/.env\" && " + kOwnOld, big, "", big,
       0644},
      // Opening a lower-layer file of an overlay for writing copies it up, which gives it a new change
      // time: no swap. Before, the copy failed as "the destination changed while it was copied".
      {"LowerLayerOfAnOverlay",
       "mount -t tmpfs kestrin-test \"$2\" && mkdir -m 0755 \"$2/lower\" \"$2/upper\" \"$2/work\" && "
       "printf 'OLD=1\\n' >\"$2/lower/.env\" && chown 65534:65534 \"$2/lower/.env\" && chmod 0600 \"$2/lower/.env\" && "
       "mount -t overlay overlay -o \"lowerdir=$2/lower,upperdir=$2/upper,workdir=$2/work\" \"$1\"",
       "NEW=1\n", "", "NEW=1\n", 0644},
  };
}

class InPlaceOnMount : public testing::TestWithParam<MountCase> {};

TEST_P(InPlaceOnMount, OldFileWholeOrNewFileWhole) {
  const MountCase& c = GetParam();
  std::string why_not;
  const auto nobody = NobodyWorkspace::make(why_not);
  if (!nobody) GTEST_SKIP() << why_not;
  const std::string src = *nobody / "src";
  const std::string dst = *nobody / "dst";
  const std::string scratch = *nobody / "scratch";
  make_dirs(dst);
  make_dirs(scratch, 0700);
  write_file(src + "/.env", c.source, 0644);
  const auto ns = MountNamespace::make(c.mounts, {dst, scratch}, why_not);
  if (!ns) GTEST_SKIP() << why_not;
  const Lines words = command_words({.args = {"--source", src, "--target", dst}, .as_nobody = true}, nobody->kestrin());
  const RunResult r = ns->run_in(words.front(), Lines(words.begin() + 1, words.end()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, c.out_error.empty() ? kCopied : failed_line(src, dst, c.out_error));
  const std::string seen = ns->view(dst);
  EXPECT_TRUE(read_file(seen + "/.env") == c.expected) << "the destination holds neither whole version";
  EXPECT_EQ(file_mode(seen + "/.env"), c.expected_mode);
  EXPECT_EQ(temporary_names(seen), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Mounts, InPlaceOnMount, testing::ValuesIn(mount_cases()),
                         [](const testing::TestParamInfo<MountCase>& info) { return info.param.name; });

// --- in an append-only directory ----------------------------------------------------------------------

// A workspace whose target directory keeps every name it is given (chattr +a), so that its old .env
// can only be written in place; skips where root or the attribute cannot be had.
class AppendOnlyTarget : public testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "chattr +a needs root";
    make_dirs(src);
    make_dirs(tgt);
    std::string why_not;
    append_only_ = Attribute::set(tgt, 'a', why_not);
    if (!append_only_) GTEST_SKIP() << why_not;
  }

  TempDir dir;
  std::string src = dir / "src";
  std::string tgt = dir / "tgt";

private:
  std::unique_ptr<Attribute> append_only_;  // taken off before the workspace goes
};

// The descriptor of the source .env, from the exit of the openat that opened it for reading, and
// whether `c` reads from it: the window of the first read of the source.
struct SourceReads {
  long fd = -1;
  bool operator()(const Traced& t, const Syscall& c) {
    if (is_call(c, SYS_openat, true) && c.result >= 0 && (static_cast<int>(c.args[2]) & O_ACCMODE) == O_RDONLY &&
        (static_cast<int>(c.args[2]) & O_DIRECTORY) == 0 && t.path_of(c) == ".env")
      fd = c.result;
    return fd >= 0 && static_cast<long>(c.args[0]) == fd && !c.exit &&
           (c.nr == SYS_read || c.nr == SYS_pread64 || c.nr == SYS_copy_file_range);
  }
};

// The source shrinks as it is first read. What is written holds the source as it was read: its new
// length, neither the old file's tail nor padding. Before, the copy ran to the source's new end,
// then cut the file to the size first seen: the new bytes, then old ones, then NULs.
TEST_F(AppendOnlyTarget, ASourceThatShrinksIsWrittenAsItWasRead) {
  SKIP_UNLESS_TRACEABLE();
  const std::string fresh = pattern(100000, 31);
  write_file(src + "/.env", fresh, 0640);
  write_file(tgt + "/.env", pattern(50000, 32), 0640);
  Traced t({.args = {"--source", src, "--target", tgt}});
  SourceReads reads;
  ASSERT_TRUE(t.run_until([&](const Syscall& c) { return reads(t, c); })) << "the source was never read";
  ASSERT_EQ(::truncate((src + "/.env").c_str(), 10000), 0);
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCopied);
  EXPECT_TRUE(read_file(tgt + "/.env") == fresh.substr(0, 10000)) << "the destination is not the source as read";
}

// A source whose size reads as 0 although it has contents (a pseudo file: here kestrin's own
// command line) is written whole. Before, the bytes went in and the file was then cut to 0.
TEST_F(AppendOnlyTarget, APseudoFileWithoutSizeIsWrittenWhole) {
  if (::access("/proc/self/cmdline", R_OK) != 0) GTEST_SKIP() << "no /proc here";
  make_symlink("/proc/self/cmdline", src + "/.env");
  write_file(tgt + "/.env", "OLD=1\n", 0444);
  const RunResult r = run({.args = {"--source", src, "--target", tgt}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kCopied);
  using namespace std::string_literals;
  const std::string command_line = kestrin_binary() + "\0--source\0"s + src + "\0--target\0"s + tgt + "\0"s;
  // Under emulation the kernel's command line is the emulator's, which ends with the program's.
  const std::string written = read_file(tgt + "/.env");
  EXPECT_TRUE(written == command_line || (runs_emulated() && written.ends_with("\0"s + command_line))) << written;
}

// The room cannot be reserved (ENOSPC), and meanwhile another process appends to the file and
// changes its bits. The failed copy changes nothing: the other process's bytes and bits stay.
// Before, the file was cut back to its size at open and given its old bits again.
TEST_F(AppendOnlyTarget, AFailedReservationLeavesWhatAnotherProcessDid) {
  SKIP_UNLESS_TRACEABLE();
  write_file(src + "/.env", pattern(20000, 41), 0604);
  write_file(tgt + "/.env", "OLD=1\n", 0640);
  Traced t({.args = {"--source", src, "--target", tgt}});
  t.inject([](const Syscall& c) { return is_call(c, SYS_fallocate) ? ENOSPC : 0; });
  ASSERT_TRUE(t.run_until([](const Syscall& c) { return is_call(c, SYS_fallocate); })) << "no reservation";
  { std::ofstream(tgt + "/.env", std::ios::app) << "APPENDED=1\n"; }
  ASSERT_EQ(::chmod((tgt + "/.env").c_str(), 0444), 0);
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, failed_line(src, tgt, "No space left on device (os error 28)"));
  EXPECT_EQ(describe_tree(tgt), Lines{"f .env 0444 OLD=1\nAPPENDED=1\n"});
}

// A source larger than may be read into memory for a write in place fails with its own text, and
// the old file stays as it was.
TEST_F(AppendOnlyTarget, ASourceTooLargeToHoldFailsAndLeavesTheOldFile) {
  write_file(src + "/.env", "", 0644);
  ASSERT_EQ(::truncate((src + "/.env").c_str(), (off_t{64} << 20) + 1), 0);  // a hole reads as zeros
  write_file(tgt + "/.env", "OLD=1\n", 0600);
  const RunResult r = run({.args = {"--source", src, "--target", tgt}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, failed_line(src, tgt, "the source is over 64 MiB and cannot be written in place"));
  EXPECT_TRUE(read_file(tgt + "/.env") == "OLD=1\n") << "the old file changed";
  EXPECT_EQ(file_mode(tgt + "/.env"), 0600u);
}

// --- a source that never answers -------------------------------------------------------------------------

// The source lies on a FUSE file system whose reads of .env the test holds, and the destination must
// be written in place. Ctrl-C comes while the read is held: the run ends as soon as the read
// returns, with the old file whole and no name of ours. (A FUSE read that the server has taken is
// waited out even by SIGKILL, so no run can end sooner.) Before, the ending signals were held while
// the source was read, so that a source that never answered held Ctrl-C for good, and one that
// answered was written in full before the run ended.
TEST_F(AppendOnlyTarget, InterruptWhileASlowSourceIsReadEndsTheRunAtOnce) {
  if (std::string(KESTRIN_TEST_FUSE).empty()) GTEST_SKIP() << "kestrin_test_fuse was not built (no libfuse3)";
  const std::string backing = dir / "backing";
  const std::string notify = dir / "notify";
  const std::string release = dir / "release";
  write_file(backing + "/.env", "NEW=1\n", 0644);
  write_file(tgt + "/.env", "OLD=1\n", 0600);
  ASSERT_EQ(::mkfifo(notify.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  const sys::Fd notices(::open(notify.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(notices.valid());
  std::string why_not;
  const auto ns = MountNamespace::make("\"$1\" \"$2\" \"$3\" --hold-reads .env --notify \"$4\" --release \"$5\"",
                                       {KESTRIN_TEST_FUSE, backing, src, notify, release}, why_not);
  if (!ns) GTEST_SKIP() << why_not;
  // Whatever happens, the held read is let go before the namespace goes.
  const struct Releaser {
    std::string fifo;
    ~Releaser() {
      const sys::Fd fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (fd.valid()) [[maybe_unused]]
        const ssize_t n = ::write(fd.get(), "xxxx", 4);
    }
  } releaser{release};
  const std::string root = ns->view("");  // /proc/<holder>/root
  Started run({"/usr/bin/nsenter", "--mount=" + root.substr(0, root.size() - 4) + "ns/mnt", "--", kestrin_binary(),
               "--source", src, "--target", tgt});
  pollfd notice{notices.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&notice, 1, 60000), 1) << "the source was never read";
  char line[8] = {};
  ASSERT_EQ(::read(notices.get(), line, sizeof line), 5);
  ASSERT_STREQ(line, "read\n");
  run.send(SIGINT);
  {
    const sys::Fd fd(::open(release.c_str(), O_WRONLY | O_CLOEXEC));  // the server waits on it
    ASSERT_EQ(::write(fd.get(), "x", 1), 1);
  }
  const sys::Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, run.pid(), 0)));
  ASSERT_TRUE(ended.valid()) << std::strerror(errno);
  pollfd gone{ended.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&gone, 1, 60000), 1) << "the run did not end once the read returned";
  const RunResult r = run.wait();
  EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
  EXPECT_EQ(describe_tree(tgt), Lines{"f .env 0600 OLD=1\n"});
}

// --- the signals the C library keeps for itself ---------------------------------------------------------

struct KeptSignal {
  std::string name;
  int signal;
  bool in_place;  // the window: as the bytes go into a file written in place, or a temporary name
};

class LibrarySignal : public AppendOnlyTarget, public testing::WithParamInterface<KeptSignal> {
protected:
  void SetUp() override {
    if (GetParam().in_place) {
      AppendOnlyTarget::SetUp();
    } else {
      make_dirs(src);
      make_dirs(tgt);
    }
  }
};

// Signals 32 and 33, which the C library keeps for threads and refuses to its callers, end kestrin
// by default like the other real-time signals, and are caught and held like them: a temporary name
// holding the whole copy is renamed into place first, and a file written in place is finished
// first. Before, `kill -32` left the temporary name, or the new bytes over the old file's tail.
TEST_P(LibrarySignal, EndsTheRunWithTheFileWhole) {
  SKIP_UNLESS_TRACEABLE();
  write_file(src + "/.env", "NEW=1\n", 0604);
  write_file(tgt + "/.env", "OLD=1\nSECRET=keep-me-please\n", 0640);
  Traced t({.args = {"--source", src, "--target", tgt}});
  bool opened = false;
  ASSERT_TRUE(t.run_until([&](const Syscall& c) {
    if (GetParam().in_place) {
      if (is_call(c, SYS_openat, true) && c.result >= 0 && (static_cast<int>(c.args[2]) & O_ACCMODE) == O_WRONLY &&
          t.path_of(c) == ".env")
        opened = true;
      return opened && (is_call(c, SYS_write) || is_call(c, SYS_copy_file_range));
    }
    return is_call(c, SYS_linkat, true) && c.result == 0 && t.second_path_of(c).starts_with(".kestrin-tmp-");
  })) << "the window never came";
  t.send(GetParam().signal);
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 128 + GetParam().signal) << r.out << r.err;
  EXPECT_EQ(describe_tree(tgt), Lines{"f .env 0604 NEW=1\n"});
}

INSTANTIATE_TEST_SUITE_P(Signals, LibrarySignal,
                         testing::Values(KeptSignal{"TemporaryName32", 32, false},
                                         KeptSignal{"TemporaryName33", 33, false}, KeptSignal{"InPlace32", 32, true},
                                         KeptSignal{"InPlace33", 33, true}),
                         [](const testing::TestParamInfo<KeptSignal>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrin::test
