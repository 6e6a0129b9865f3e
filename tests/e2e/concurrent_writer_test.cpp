// What a run promises while another process changes the target: each window between a check and
// the act that relies on it is held open (the run stopped at a system call under ptrace), the
// hostile move is made, and the run goes on. Nothing outside the target may change, no temporary
// name may survive, and every destination holds its old contents or the whole new ones.
#include "support/fs.hpp"
#include "support/nobody_workspace.hpp"
#include "support/process.hpp"
#include "support/traced.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrin::test {
namespace {

using Lines = std::vector<std::string>;

// A source, a target and a place outside the target that nothing may touch; in a directory below
// `parent` when one is given.
struct Workspace {
  TempDir dir;
  std::string src = dir / "src";
  std::string tgt = dir / "tgt";
  std::string outside = dir / "outside";

  Workspace() { lay(); }
  explicit Workspace(const std::string& parent) : dir(parent) { lay(); }

private:
  void lay() const {
    make_dirs(src);
    make_dirs(tgt);
    write_file(outside + "/victim", "VICTIM\n", 0666);
  }
};

// True for the entry of an openat of `name` opened for `access` (O_RDONLY, O_WRONLY).
std::function<bool(const Syscall&)> opening(Traced& t, const std::string& name, int access, int nth = 1) {
  auto seen = std::make_shared<int>(0);
  return [&t, name, access, nth, seen](const Syscall& c) {
    return is_call(c, SYS_openat) && (static_cast<int>(c.args[2]) & O_ACCMODE) == access &&
           (static_cast<int>(c.args[2]) & O_PATH) == 0 && t.path_of(c) == name && ++*seen == nth;
  };
}

// --- a check, then the open that relies on it ------------------------------------------------------

// A destination written in place is checked, then opened for writing; another process swaps it
// between the two. The open must neither follow a link swapped in nor write a file that was never
// checked. Before, the outside file got the source's bits and contents and the run printed "Copied
// .env", for a FIFO, and for a regular file written in place by an unprivileged user whose target
// directory takes no new file.
struct InPlaceCase {
  std::string name;
  bool fifo;  // as root; else a regular file, 0666 in a directory only root can change, as uid 65534
  bool link;  // swapped for a link to the file outside; else for another regular file
};

class ConcurrentWriterInPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(ConcurrentWriterInPlace, WriteOpensOnlyTheFileItChecked) {
  SKIP_UNLESS_TRACEABLE();
  const InPlaceCase& c = GetParam();
  std::string why_not;
  std::unique_ptr<NobodyWorkspace> nobody;
  if (!c.fifo) {
    nobody = NobodyWorkspace::make(why_not);
    if (!nobody) GTEST_SKIP() << why_not;
  }
  const auto w = nobody ? std::make_unique<Workspace>(nobody->path()) : std::make_unique<Workspace>();
  ::chmod(w->dir.path().c_str(), 0755);
  write_file(w->src + "/.env", "SECRET=1\n", 0644);
  if (c.fifo) {
    ASSERT_EQ(::mkfifo((w->tgt + "/.env").c_str(), 0644), 0);
  } else {
    write_file(w->tgt + "/.env", "OLD\n", 0666);
  }
  Traced t({.args = {"--source", w->src, "--target", w->tgt}, .as_nobody = !c.fifo},
           nobody ? nobody->kestrin() : kestrin_binary());
  ASSERT_TRUE(t.run_until(opening(t, ".env", O_WRONLY)));
  ASSERT_EQ(::unlink((w->tgt + "/.env").c_str()), 0);
  if (c.link) {
    make_symlink(w->outside + "/victim", w->tgt + "/.env");
  } else {
    write_file(w->tgt + "/.env", "SOMEONE ELSE'S\n", 0666);
  }
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Copying .env files...\nFailed to copy " + w->src + "/.env to " + w->tgt +
                       "/.env: the destination changed while it was copied\nNo environment files copied.\n"
                       "Copy failures: 1\n");
  EXPECT_EQ(describe_tree(w->outside), Lines{"f victim 0666 VICTIM\n"});
  EXPECT_EQ(describe_tree(w->tgt),
            Lines{c.link ? "l .env -> " + w->outside + "/victim" : "f .env 0666 SOMEONE ELSE'S\n"});
}

INSTANTIATE_TEST_SUITE_P(Cases, ConcurrentWriterInPlace,
                         testing::Values(InPlaceCase{"FifoThenALink", true, true},
                                         InPlaceCase{"FifoThenAnotherFile", true, false},
                                         InPlaceCase{"RegularFileThenALink", false, true},
                                         InPlaceCase{"RegularFileThenAnotherFile", false, false}),
                         [](const testing::TestParamInfo<InPlaceCase>& info) { return info.param.name; });

// The compare that keeps an identical destination untouched opens the destination too: a link
// swapped in there must not be read through (it could lead to a device that acts when opened), and
// the destination is then replaced as any other. Before, the link was followed and, the bytes being
// equal, left in place as if it were the copy.
TEST(ConcurrentWriter, CompareNeverFollowsALinkSwappedInAfterTheCheck) {
  SKIP_UNLESS_TRACEABLE();
  Workspace w;
  write_file(w.src + "/.env", "SAME\n", 0644);
  write_file(w.tgt + "/.env", "ELSE\n", 0644);  // same size and bits: compared before replacing
  write_file(w.outside + "/same", "SAME\n", 0644);
  Traced t({.args = {"--source", w.src, "--target", w.tgt}});
  // The first read-only open of .env is the source's; the second the compare's.
  ASSERT_TRUE(t.run_until(opening(t, ".env", O_RDONLY, 2)));
  ASSERT_EQ(::unlink((w.tgt + "/.env").c_str()), 0);
  make_symlink(w.outside + "/same", w.tgt + "/.env");
  const RunResult r = t.finish();
  EXPECT_EQ(r.out, "Copying .env files...\nCopied .env\nEnvironment files copied (1).\n");
  EXPECT_EQ(describe_tree(w.tgt), Lines{"f .env 0644 SAME\n"});
  EXPECT_EQ(describe_tree(w.outside), (Lines{"f same 0644 SAME\n", "f victim 0666 VICTIM\n"}));
}

// --- directories moved while the run goes on -----------------------------------------------------

// After a/b/c/.env is copied, another process moves tgt/a/b/c to tgt/c. The next copy (x/.env)
// used to climb "../../.." from the directory it had kept, reach the target's parent and make x/.env
// there, two levels above the target. Every directory is now found from the held root.
TEST(ConcurrentWriter, ARenameInsideTheTargetNeverLeadsACopyOutOfIt) {
  SKIP_UNLESS_TRACEABLE();
  Workspace w;
  write_file(w.src + "/a/b/c/.env", "C\n", 0644);
  write_file(w.src + "/x/.env", "X\n", 0644);
  make_dirs(w.tgt + "/a/b");
  // Locations in this order copy a/b/c/.env first, then x/.env, whatever the listing order.
  Traced t({.args = {"--source", w.src, "--target", w.tgt, "--quiet", "--format", "json", "--locations-json",
                     R"(["a/b/c", "x", "/"])"}});
  // The search of the location x looks at src/x first: the copy of a/b/c/.env is done by then.
  ASSERT_TRUE(t.run_until([&](const Syscall& c) { return is_call(c, SYS_newfstatat) && t.path_of(c) == "x"; }));
  ASSERT_EQ(::rename((w.tgt + "/a/b/c").c_str(), (w.tgt + "/c").c_str()), 0);
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 0);
  // The whole root comes last, in the order the directory lists a and x.
  const std::string first = "{\"copied\":4,\"failed\":0,\"files\":[\"a/b/c/.env\",\"x/.env\",";
  EXPECT_TRUE(r.out == first + "\"a/b/c/.env\",\"x/.env\"]}\n" || r.out == first + "\"x/.env\",\"a/b/c/.env\"]}\n")
      << r.out;
  EXPECT_EQ(listing(w.dir.path()).size(), 3u) << "nothing new beside src, tgt and outside";
  EXPECT_FALSE(exists(w.dir / "x"));
  EXPECT_EQ(describe_tree(w.tgt), (Lines{"d a/", "d a/b/", "d a/b/c/", "f a/b/c/.env 0644 C\n", "d c/",
                                         "f c/.env 0644 C\n", "d x/", "f x/.env 0644 X\n"}));
}

// --- the signal record ---------------------------------------------------------------------------

// Runs a replacement of .env under trace, from the stop for which `from` holds to the end, sending
// SIGTERM at the `index`th stop (entry or exit of a system call) after it. Returns false when the
// run ended before that stop.
struct Interrupted {
  bool reached = false;
  RunResult result;
  std::string at;  // the call the signal arrived at
};

Interrupted interrupt_replacement(const Workspace& w, const std::function<int(const Syscall&)>& fail,
                                  const std::function<bool(Traced&, const Syscall&)>& from, int index) {
  Traced t({.args = {"--source", w.src, "--target", w.tgt}});
  if (fail) t.inject(fail);
  Interrupted out;
  if (!t.run_until([&](const Syscall& c) { return from(t, c); })) {
    out.result = t.finish();
    return out;
  }
  // Once the rename over .env has returned no temporary name is left to look after: the stops after
  // it are not tried.
  int left = index;
  std::string at;
  bool renamed = false;
  out.reached = left == 0 || t.run_until([&](const Syscall& c) {
    at = syscall_name(c.nr) + (c.exit ? " exit" : " entry");
    renamed = c.exit && (c.nr == SYS_renameat2 || syscall_name(c.nr) == "renameat") && t.second_path_of(c) == ".env";
    return renamed || --left == 0;
  });
  out.reached = out.reached && !renamed;
  out.at = at.empty() ? "the first call" : at;
  if (out.reached) t.send(SIGTERM);
  out.result = t.finish();
  return out;
}

// At every stop from the moment a temporary name can exist until the rename, SIGTERM must leave
// the old destination or the whole new one, and no temporary name. Named temporary files (where
// unnamed ones are refused) go from "remove" to "rename" in the signal record; before, the record
// passed through "nothing" on the way, and a signal there left the name behind.
TEST(ConcurrentWriter, AnInterruptAtAnyPointOfAReplacementLeavesNoTemporaryName) {
  SKIP_UNLESS_TRACEABLE();
  struct Variant {
    std::string name;
    std::function<int(const Syscall&)> fail;  // what the file system refuses
    std::function<bool(Traced&, const Syscall&)> from;
  };
  const Variant variants[] = {
      {"named temporary file",
       [](const Syscall& c) { return is_call(c, SYS_openat) && (c.args[2] & O_TMPFILE) == O_TMPFILE ? EOPNOTSUPP : 0; },
       [](Traced& t, const Syscall& c) {
         return is_call(c, SYS_openat) && (c.args[2] & O_CREAT) != 0 && t.path_of(c).starts_with(".kestrin-tmp-");
       }},
      {"unnamed file, linked under a temporary name", nullptr,
       [](Traced&, const Syscall& c) { return is_call(c, SYS_openat) && (c.args[2] & O_TMPFILE) == O_TMPFILE; }},
  };
  for (const Variant& v : variants) {
    for (int index = 0;; ++index) {
      Workspace w;
      const std::string fresh = pattern(100000, 7);
      write_file(w.src + "/.env", fresh, 0600);
      write_file(w.tgt + "/.env", "OLD\n", 0644);
      const Interrupted i = interrupt_replacement(w, v.fail, v.from, index);
      SCOPED_TRACE(v.name + ", SIGTERM at stop " + std::to_string(index) + " (" + i.at + ")");
      EXPECT_EQ(temporary_names(w.tgt), Lines{});
      const std::string now = read_file(w.tgt + "/.env");
      EXPECT_TRUE(now == "OLD\n" || now == fresh) << now.size() << " bytes";
      if (!i.reached) {
        EXPECT_EQ(i.result.status, 0);
        EXPECT_EQ(now, fresh);
        EXPECT_GT(index, 4) << "the replacement takes more than a few system calls";
        break;
      }
      EXPECT_EQ(i.result.status, 128 + SIGTERM);
    }
  }
}

// The system call a rename over an existing name makes here.
#ifdef SYS_renameat
constexpr long kRenameCall = SYS_renameat;
#else
constexpr long kRenameCall = SYS_renameat2;
#endif

// Between the last system call before the rename and the rename itself the signal record changes
// from one state to the next with no system call to stop at: the run is stepped one instruction at a
// time and SIGTERM sent after each, in a run of its own. The record must never be seen empty while a
// temporary name exists; before, it was set to "nothing" first and then filled in, and a signal
// between the two left the name, holding the whole new secret, behind.
TEST(ConcurrentWriter, AnInterruptAtAnyInstructionBeforeTheRenameLeavesNoTemporaryName) {
  SKIP_UNLESS_TRACEABLE();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "run in the release build: a sanitizer's instructions between the same two calls add "
                  "nothing to what this checks and make each of its hundreds of runs ten times slower";
#endif
  struct Variant {
    std::string name;
    std::function<int(const Syscall&)> fail;
    std::function<bool(Traced&, const Syscall&)> from;  // the last call before the rename
  };
  const Variant variants[] = {
      {"unnamed file linked under a temporary name", nullptr,
       [](Traced& t, const Syscall& c) {
         return is_call(c, SYS_linkat, true) && t.second_path_of(c).starts_with(".kestrin-tmp-");
       }},
      {"named temporary file",
       [](const Syscall& c) { return is_call(c, SYS_openat) && (c.args[2] & O_TMPFILE) == O_TMPFILE ? EOPNOTSUPP : 0; },
       [](Traced&, const Syscall& c) { return is_call(c, SYS_fsync, true); }},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const auto start = [&](Traced& t) {
      if (v.fail) t.inject(v.fail);
      return t.run_until([&](const Syscall& c) { return v.from(t, c); });
    };
    const auto prepare = [](const Workspace& w) {
      write_file(w.src + "/.env", "NEW SECRET\n", 0600);
      write_file(w.tgt + "/.env", "OLD\n", 0644);
    };
    int steps = 0;
    {
      Workspace w;
      prepare(w);
      Traced t({.args = {"--source", w.src, "--target", w.tgt}});
      ASSERT_TRUE(start(t));
      while (!t.about_to_call(kRenameCall) && steps < 100000 && t.step())
        ++steps;
      ASSERT_TRUE(t.about_to_call(kRenameCall)) << "no rename after " << steps << " instructions";
    }
    for (int index = 0; index <= steps; ++index) {
      Workspace w;
      prepare(w);
      Traced t({.args = {"--source", w.src, "--target", w.tgt}});
      ASSERT_TRUE(start(t));
      for (int i = 0; i < index; ++i)
        ASSERT_TRUE(t.step());
      t.send(SIGTERM);
      const RunResult r = t.finish();
      SCOPED_TRACE("SIGTERM after instruction " + std::to_string(index) + " of " + std::to_string(steps));
      EXPECT_EQ(r.status, 128 + SIGTERM);
      EXPECT_EQ(temporary_names(w.tgt), Lines{});
      const std::string now = read_file(w.tgt + "/.env");
      EXPECT_TRUE(now == "OLD\n" || now == "NEW SECRET\n") << now;
      if (HasFailure()) break;
    }
  }
}

// A rename that fails (the destination became a directory meanwhile) is followed by the removal of
// the temporary name; a signal in between used to make the handler retry the rename, fail again
// and leave the name, holding the whole new secret, behind.
TEST(ConcurrentWriter, ASignalAfterAFailedRenameStillRemovesTheTemporaryName) {
  SKIP_UNLESS_TRACEABLE();
  Workspace w;
  write_file(w.src + "/.env", "NEW SECRET\n", 0600);
  write_file(w.tgt + "/.env", "OLD\n", 0644);
  Traced t({.args = {"--source", w.src, "--target", w.tgt}});
  const auto renaming = [&](const Syscall& c) {
    return (is_call(c, SYS_renameat, c.exit) || is_call(c, SYS_renameat2, c.exit)) && t.second_path_of(c) == ".env";
  };
  ASSERT_TRUE(t.run_until([&](const Syscall& c) { return !c.exit && renaming(c); }));
  ASSERT_EQ(::unlink((w.tgt + "/.env").c_str()), 0);
  make_dirs(w.tgt + "/.env");
  write_file(w.tgt + "/.env/kept", "K\n");
  ASSERT_TRUE(t.run_until([&](const Syscall& c) { return c.exit && renaming(c); }));
  t.send(SIGTERM);
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(describe_tree(w.tgt), (Lines{"d .env/", "f .env/kept 0644 K\n"}));
}

// A name that was free when checked and taken when the new file is linked: the detour through a
// temporary name replaces that file, so the new file reaches the disk before it does, as for any
// other replacement. Before, it was renamed over it without an fsync.
TEST(ConcurrentWriter, AFileThatAppearsBeforeTheLinkIsReplacedOnlyOnceTheCopyIsOnDisk) {
  SKIP_UNLESS_TRACEABLE();
  Workspace w;
  write_file(w.src + "/.env", "NEW\n", 0600);
  Traced t({.args = {"--source", w.src, "--target", w.tgt}});
  ASSERT_TRUE(
      t.run_until([&](const Syscall& c) { return is_call(c, SYS_linkat) && (c.args[4] & AT_EMPTY_PATH) != 0; }));
  write_file(w.tgt + "/.env", "SOMEONE ELSE'S\n", 0644);
  const std::size_t before = t.calls().size();
  const RunResult r = t.finish();
  EXPECT_EQ(r.out, "Copying .env files...\nCopied .env\nEnvironment files copied (1).\n");
  EXPECT_EQ(describe_tree(w.tgt), Lines{"f .env 0600 NEW\n"});
  const Lines after(t.calls().begin() + static_cast<std::ptrdiff_t>(before), t.calls().end());
  const auto sync = std::find(after.begin(), after.end(), "fsync");
  const auto rename = std::find_if(after.begin(), after.end(),
                                   [](const std::string& name) { return name == "renameat" || name == "renameat2"; });
  EXPECT_NE(sync, after.end());
  EXPECT_LT(sync, rename);
}

}  // namespace
}  // namespace kestrin::test
