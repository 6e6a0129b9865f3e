// The promises on the side paths: every signal that ends the run, a signal ignored at start, a
// regular file written in place while a signal comes, a full copy-on-write file system, a new
// destination in a directory that keeps every name, and a location spelled with ".". Each window is
// held open under ptrace, or made with a real mount in a private mount namespace.
#include "support/attribute.hpp"
#include "support/fs.hpp"
#include "support/mount_namespace.hpp"
#include "support/process.hpp"
#include "support/traced.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrin::test {
namespace {

using Lines = std::vector<std::string>;

const std::string kBanner = "Copying .env files...\n";

struct Workspace {
  TempDir dir;
  std::string src = dir / "src";
  std::string tgt = dir / "tgt";

  Workspace() {
    make_dirs(src);
    make_dirs(tgt);
  }
};

// Signals that dump core would leave a core file in the test's directory.
class NoCoreFiles : public testing::Environment {
public:
  void SetUp() override {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
  }
};
[[maybe_unused]] testing::Environment* const kNoCoreFiles = testing::AddGlobalTestEnvironment(new NoCoreFiles);

// --- every signal that ends the run ------------------------------------------------------------------

struct Ending {
  std::string name;
  int signal;
};

std::vector<Ending> ending_signals() {
  return {{"HUP", SIGHUP},     {"INT", SIGINT},           {"QUIT", SIGQUIT},  {"TERM", SIGTERM},
          {"USR1", SIGUSR1},   {"ALRM", SIGALRM},         {"XCPU", SIGXCPU},  {"ABRT", SIGABRT},
          {"PROF", SIGPROF},   {"VTALRM", SIGVTALRM},     {"PWR", SIGPWR},    {"SYS", SIGSYS},
          {"IO", SIGIO},       {"STKFLT", SIGSTKFLT},     {"BUS", SIGBUS},    {"SEGV", SIGSEGV},
          {"RTMIN", SIGRTMIN}, {"RTMIN_8", SIGRTMIN + 8}, {"RTMAX", SIGRTMAX}};
}

class EndingSignal : public testing::TestWithParam<Ending> {};

// A destination replaced through a temporary name: the signal comes the moment the complete copy
// has that name. Whatever the signal, the run finishes the rename before it ends, so that the
// destination is whole and no temporary name holds the secret. Before, only seven signals were
// caught; the others (a CPU-time limit's SIGXCPU, an abort, the profiling and real-time signals)
// left the name behind.
TEST_P(EndingSignal, NeverLeavesATemporaryName) {
  SKIP_UNLESS_TRACEABLE();
  Workspace w;
  write_file(w.src + "/.env", "NEW SECRET\n", 0600);
  write_file(w.tgt + "/.env", "OLD\n", 0644);
  Traced t({.args = {"--source", w.src, "--target", w.tgt}});
  ASSERT_TRUE(t.run_until([&](const Syscall& c) {
    return is_call(c, SYS_linkat, true) && c.result == 0 && t.second_path_of(c).starts_with(".kestrin-tmp-");
  }));
  ASSERT_EQ(temporary_names(w.tgt).size(), 1u) << "the window holds a temporary name";
  t.send(GetParam().signal);
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 128 + GetParam().signal) << r.out << r.err;
  EXPECT_EQ(describe_tree(w.tgt), Lines{"f .env 0600 NEW SECRET\n"});
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, testing::ValuesIn(ending_signals()),
                         [](const testing::TestParamInfo<Ending>& info) { return info.param.name; });

// A run started with SIGHUP ignored (under nohup) ignores it throughout: the hang-up that comes as the
// run looks at its signals' dispositions, the first time it needs a temporary name, changes nothing.
// Before, the handler was installed first and the old disposition put back after, and a SIGHUP in
// between ended the run.
TEST(IgnoredSignal, StaysIgnoredWhileTheRunSetsUpItsHandler) {
  SKIP_UNLESS_TRACEABLE();
  if (::access("/usr/bin/nohup", X_OK) != 0) GTEST_SKIP() << "nohup (coreutils) is not installed";
  Workspace w;
  write_file(w.src + "/.env", "NEW\n", 0600);
  write_file(w.tgt + "/.env", "OLD\n", 0644);
  Traced t({.args = {kestrin_binary(), "--source", w.src, "--target", w.tgt}}, "/usr/bin/nohup");
  bool started = false;
  ASSERT_TRUE(t.run_until([&](const Syscall& c) {
    if (is_call(c, SYS_execve) && t.string_at(c.args[0]) == kestrin_binary()) started = true;
    return started && is_call(c, SYS_rt_sigaction, true) && c.args[0] == SIGHUP;
  }));
  t.send(SIGHUP);
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBanner + "Copied .env\nEnvironment files copied (1).\n");
  EXPECT_EQ(describe_tree(w.tgt), Lines{"f .env 0600 NEW\n"});
}

// A workspace whose target directory keeps every name it is given (chattr +a), for a traced run;
// skips where tracing, root or the attribute cannot be had.
class AppendOnlyDirectory : public testing::Test {
protected:
  void SetUp() override {
    SKIP_UNLESS_TRACEABLE();
    if (::geteuid() != 0) GTEST_SKIP() << "chattr +a needs root";
    std::string why_not;
    append_only_ = Attribute::set(w.tgt, 'a', why_not);
    if (!append_only_) GTEST_SKIP() << why_not;
  }

  Workspace w;

private:
  std::unique_ptr<Attribute> append_only_;  // taken off before the workspace goes
};

// --- a regular file written in place while a signal comes ----------------------------------------------

struct Window {
  std::string name;
  long call;
  bool exit;
};

class InPlaceSignal : public AppendOnlyDirectory, public testing::WithParamInterface<Window> {};

// In an append-only directory the old file is written in place. SIGTERM comes at a point of that
// sequence: after the first change of its bits, as the bytes go in, as it is cut to size. The run
// finishes the file before it ends: it holds the whole new contents with the new bits, never the old
// secret under wider bits nor new bytes over the old tail. Before, a signal after the bits were set
// left the old secret readable by the group (0640 with 0604's bits), and one during the copy left
// "NEW=1\n" over the old bytes.
TEST_P(InPlaceSignal, LeavesTheFileWholeWithItsNewBits) {
  write_file(w.src + "/.env", "NEW=1\n", 0604);
  write_file(w.tgt + "/.env", "OLD=1\nSECRET=keep-me-please\n", 0640);
  Traced t({.args = {"--source", w.src, "--target", w.tgt}});
  bool opened = false;
  ASSERT_TRUE(t.run_until([&](const Syscall& c) {
    if (is_call(c, SYS_openat, true) && c.result >= 0 && (static_cast<int>(c.args[2]) & O_ACCMODE) == O_WRONLY &&
        t.path_of(c) == ".env")
      opened = true;
    return opened && is_call(c, GetParam().call, GetParam().exit);
  })) << "no "
      << GetParam().name << " after the in-place open";
  t.send(SIGTERM);
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
  EXPECT_EQ(describe_tree(w.tgt), Lines{"f .env 0604 NEW=1\n"});
}

INSTANTIATE_TEST_SUITE_P(Windows, InPlaceSignal,
                         testing::Values(Window{"AfterTheBitsAreNarrowed", SYS_fchmod, true},
                                         Window{"AsTheBytesGoIn", SYS_write, false},
                                         Window{"AsItIsCutToSize", SYS_ftruncate, false}),
                         [](const testing::TestParamInfo<Window>& info) { return info.param.name; });

// --- a full copy-on-write file system --------------------------------------------------------------------

// On btrfs, rewriting a file's blocks takes new ones: a full disk fails such a write midway even
// though the file does not grow. The in-place write does not start unless the free space holds the
// whole new contents, so the old file stays whole, with its own bits. Before, the room was only
// reserved for growth, and the first megabytes of the file were replaced before ENOSPC.
TEST(CopyOnWrite, FullFileSystemFailsTheInPlaceWriteBeforeAnyByteChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a btrfs image and chattr +a need root";
  if (::access("/usr/sbin/mkfs.btrfs", X_OK) != 0 && ::access("/sbin/mkfs.btrfs", X_OK) != 0) {
    GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) is not installed";
  }
  TempDir dir;
  const std::string src = dir / "src";
  const std::string mount_point = dir / "mnt";
  const std::string dst = mount_point + "/dst";
  make_dirs(mount_point);
  const std::string old_contents = pattern(std::size_t{8} << 20, 3);
  write_file(dir / "old", old_contents, 0640);
  write_file(src + "/.env", pattern(std::size_t{8} << 20, 4), 0600);
  std::string why_not;
  // A small btrfs holding the old destination in an append-only directory, filled a megabyte at a
  // time until full, then given back four: less than the new contents need.
  const auto ns = MountNamespace::make(
      "truncate -s 128M \"$1/image\" && mkfs.btrfs -q -M \"$1/image\" >/dev/null && "
      "mount -o loop \"$1/image\" \"$2\" && mkdir \"$2/dst\" && cp -p \"$1/old\" \"$2/dst/.env\" && i=0 && "
      "while dd if=/dev/zero of=\"$2/fill$i\" bs=1M count=1 status=none 2>/dev/null; do i=$((i+1)); done && "
      "rm -f \"$2/fill$i\" \"$2/fill0\" \"$2/fill1\" \"$2/fill2\" \"$2/fill3\" && sync && chattr +a \"$2/dst\"",
      {dir.path(), mount_point}, why_not);
  if (!ns) GTEST_SKIP() << why_not;
  const RunResult r = ns->run_kestrin({"--source", src, "--target", dst});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            kBanner + "Failed to copy " + src + "/.env to " + dst +
                "/.env: No space left on device (os error 28)\nNo environment files copied.\nCopy failures: 1\n");
  const std::string seen = ns->view(dst);
  EXPECT_TRUE(read_file(seen + "/.env") == old_contents) << "the old contents changed";
  EXPECT_EQ(file_mode(seen + "/.env"), 0640u);
  EXPECT_EQ(temporary_names(seen), Lines{});
}

// --- a new destination in a directory that keeps every name ------------------------------------------

// A new destination in an append-only directory whose name another process takes between the look
// and the link: replacing that file would need a name of ours, which the directory could never give
// back. The copy is refused as a changed destination, the other file is left alone, and no
// temporary name appears. Before, the detour's temporary name stayed there for good, holding the
// whole secret.
TEST_F(AppendOnlyDirectory, ANameTakenBeforeTheLinkLeavesNoNameOfOurs) {
  write_file(w.src + "/.env", "NEW SECRET\n", 0600);
  Traced t({.args = {"--source", w.src, "--target", w.tgt}});
  ASSERT_TRUE(
      t.run_until([&](const Syscall& c) { return is_call(c, SYS_linkat) && (c.args[4] & AT_EMPTY_PATH) != 0; }));
  write_file(w.tgt + "/.env", "SOMEONE ELSE'S\n", 0644);
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBanner + "Failed to copy " + w.src + "/.env to " + w.tgt +
                       "/.env: the destination changed while it was copied\nNo environment files copied.\n"
                       "Copy failures: 1\n");
  EXPECT_EQ(describe_tree(w.tgt), Lines{"f .env 0644 SOMEONE ELSE'S\n"});
}

// A new destination in an append-only directory on a file system without unnamed files (as NFS or
// CIFS): a named temporary file there could never be renamed nor removed. The file is made under its
// own name and written there instead. Before, the temporary name stayed with the whole secret, and
// the copy failed.
TEST_F(AppendOnlyDirectory, WithoutUnnamedFilesANewFileIsWrittenUnderItsOwnName) {
  write_file(w.src + "/.env", "NEW SECRET\n", 0640);
  Traced t({.args = {"--source", w.src, "--target", w.tgt}});
  t.inject([](const Syscall& c) {
    return is_call(c, SYS_openat) && (static_cast<int>(c.args[2]) & O_TMPFILE) == O_TMPFILE ? EOPNOTSUPP : 0;
  });
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBanner + "Copied .env\nEnvironment files copied (1).\n");
  EXPECT_EQ(describe_tree(w.tgt), Lines{"f .env 0640 NEW SECRET\n"});
}

// --- a location spelled with "." ---------------------------------------------------------------------------

// A location that spells its directory with a "." leads to the same directory, and a relative link
// found there climbs from it: "../../shared/.env" from apps/web is shared/.env. Before, the "." was
// kept among the names that led there, and took the place of one "..": the copy went to
// apps/shared/.env.
TEST(DotInALocation, LinksInTheTargetClimbFromTheDirectoryItNames) {
  Workspace w;
  write_file(w.src + "/apps/web/.env", "WEB=1\n", 0600);
  make_dirs(w.tgt + "/apps/web");
  make_dirs(w.tgt + "/apps/shared");
  make_dirs(w.tgt + "/shared");
  make_symlink("../../shared/.env", w.tgt + "/apps/web/.env");
  // The location first, then the whole root, which finds the destination holding the source already.
  const RunResult r =
      run({.args = {"--source", w.src, "--target", w.tgt, "--location", "apps/./web", "--location", "/"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kBanner + "Copied apps/./web/.env\nCopied apps/web/.env\nEnvironment files copied (2).\n");
  EXPECT_EQ(describe_tree(w.tgt),
            (Lines{"d apps/", "d apps/shared/", "d apps/web/", "l apps/web/.env -> ../../shared/.env", "d shared/",
                   "f shared/.env 0600 WEB=1\n"}));
}

}  // namespace
}  // namespace kestrin::test
