// Faults injected into real runs: a full file system, a kill or a stop at any instant, a destination
// that cannot be renamed over, and a source tree changed under the walk. Whatever happens, every
// destination holds either its whole old file or the whole new one with the matching bits, and
// every failure is reported and counted. Mounts are made in private mount namespaces of child
// processes, so nothing shows outside the test; where mounting is refused those tests skip.
#include "support/fs.hpp"
#include "support/mount_namespace.hpp"
#include "support/nobody_workspace.hpp"
#include "support/process.hpp"
#include "sys/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrin::test {
namespace {

std::vector<std::string> lines(const std::string& text) { return split_lines(text); }

// The lines between the banner and the last `tail` lines, sorted: their order is the file system's.
std::vector<std::string> sorted_middle(const std::string& out, std::size_t tail) {
  const std::vector<std::string> all = lines(out);
  if (all.size() < 1 + tail) return {"<too few lines>", out};
  std::vector<std::string> middle(all.begin() + 1, all.end() - static_cast<std::ptrdiff_t>(tail));
  std::sort(middle.begin(), middle.end());
  return middle;
}

bool is_temporary_name(const std::string& name) {
  static const std::regex temporary("\\.kestrin-tmp-[A-Za-z0-9]{12}");
  return std::regex_match(name, temporary);
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A full file system: a copy that does not fit fails with ENOSPC and leaves the old destination as it
// was, with no temporary file; the space it took is given back, so later files are copied; no free
// inode fails the temporary file and new directories alike. The summary counts every outcome.
TEST(FullFileSystem, FailuresAreReportedCountedAndLeaveOldFilesWhole) {
  TempDir dir;
  const std::string src = dir / "src";
  const std::string bytes = dir / "bytes";    // 256 KiB of data at most
  const std::string inodes = dir / "inodes";  // four inodes at most
  make_dirs(bytes);
  make_dirs(inodes);
  std::string why_not;
  const auto ns = MountNamespace::make(
      "mount -t tmpfs -o size=256k kestrin-test \"$1\" && mount -t tmpfs -o nr_inodes=4 kestrin-test \"$2\"",
      {bytes, inodes}, why_not);
  if (!ns) GTEST_SKIP() << why_not;

  const std::string big = pattern(400 * 1024, 1);
  const std::string fits = pattern(100 * 1024, 2);
  write_file(src + "/big/.env", big, 0640);
  write_file(src + "/new/.env.local", pattern(400 * 1024, 3), 0600);
  write_file(src + "/fits/.env", fits, 0644);
  write_file(src + "/small/.env", "SMALL=1\n", 0600);
  ASSERT_EQ(::mkdir(ns->view(bytes + "/big").c_str(), 0755), 0);
  write_file(ns->view(bytes + "/big/.env"), "OLD=1\n", 0604);

  // The location "small" comes after the whole root, so its copy follows every failure.
  const RunResult full = ns->run_kestrin({"--source", src, "--target", bytes, "--location", "small"});
  EXPECT_EQ(full.status, 0);
  EXPECT_EQ(full.err, "");
  const std::string no_space = ": No space left on device (os error 28)";
  EXPECT_TRUE(full.out.starts_with("Copying .env files...\n")) << full.out;
  EXPECT_EQ(sorted_middle(full.out, 3),
            (std::vector<std::string>{
                "Copied fits/.env",
                "Copied small/.env",
                "Failed to copy " + src + "/big/.env to " + bytes + "/big/.env" + no_space,
                "Failed to copy " + src + "/new/.env.local to " + bytes + "/new/.env.local" + no_space,
            }));
  EXPECT_TRUE(full.out.ends_with("\nCopied small/.env\nEnvironment files copied (3).\nCopy failures: 2\n")) << full.out;
  EXPECT_EQ(describe_tree(ns->view(bytes)), (std::vector<std::string>{
                                                "d big/",
                                                "f big/.env 0604 OLD=1\n",
                                                "d fits/",
                                                "f fits/.env 0644 " + fits,
                                                "d new/",
                                                "d small/",
                                                "f small/.env 0600 SMALL=1\n",
                                            }));

  // The root, old/ and old/.env take three inodes; the filler takes the last one.
  ASSERT_EQ(::mkdir(ns->view(inodes + "/old").c_str(), 0755), 0);
  write_file(ns->view(inodes + "/old/.env"), "OLD=1\n", 0600);
  write_file(ns->view(inodes + "/filler"), "x", 0644);
  TempDir second;
  write_file(second / "old/.env", "NEW=1\n", 0644);
  write_file(second / "fresh/.env", "FRESH=1\n", 0644);
  const RunResult no_inode = ns->run_kestrin({"--source", second.path(), "--target", inodes});
  EXPECT_EQ(no_inode.status, 0);
  EXPECT_EQ(no_inode.err, "");
  EXPECT_EQ(sorted_middle(no_inode.out, 2),
            (std::vector<std::string>{
                "Failed to copy " + second / "old/.env" + " to " + inodes + "/old/.env" + no_space,
                "Failed to create directory " + inodes + "/fresh" + no_space,
            }));
  EXPECT_TRUE(no_inode.out.ends_with("\nNo environment files copied.\nCopy failures: 2\n")) << no_inode.out;
  EXPECT_EQ(describe_tree(ns->view(inodes)),
            (std::vector<std::string>{"f filler 0644 x", "d old/", "f old/.env 0600 OLD=1\n"}));
}

// A file bind-mounted over the destination cannot be renamed over (EBUSY). The copy writes the
// mounted file in place instead, with the source's bits; the file hidden under the mount stays.
TEST(MountedDestination, RenameRefusedWithEbusyIsWrittenInPlace) {
  TempDir dir;
  write_file(dir / "src/.env", "NEW=1\n", 0640);
  write_file(dir / "dst/.env", "HIDDEN=1\n", 0644);
  write_file(dir / "mounted/.env", "MOUNTED=1\n", 0606);
  std::string why_not;
  const auto ns = MountNamespace::make("mount --bind \"$1\" \"$2\"", {dir / "mounted/.env", dir / "dst/.env"}, why_not);
  if (!ns) GTEST_SKIP() << why_not;

  const RunResult r = ns->run_kestrin({"--source", dir / "src", "--target", dir / "dst"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Copying .env files...\nCopied .env\nEnvironment files copied (1).\n");
  EXPECT_EQ(describe_tree(ns->view(dir / "dst")), std::vector<std::string>{"f .env 0640 NEW=1\n"});
  EXPECT_EQ(describe_tree(dir / "mounted"), std::vector<std::string>{"f .env 0640 NEW=1\n"});
  EXPECT_EQ(describe_tree(dir / "dst"), std::vector<std::string>{"f .env 0644 HIDDEN=1\n"});
}

// One destination of the kill and stop tests, with its old state (none when `old_mode` is 0) and
// the source that replaces it.
struct Replaced {
  std::string relative;
  std::string old;
  mode_t old_mode;
  std::string fresh;
  mode_t mode;
};

// Large files, so that a kill or a stop often lands while one is being written: three replace
// older files (one grows, one shrinks, one keeps its size), one is new. Each has a directory of its
// own, which tells whose file an unnamed one being written there is.
std::vector<Replaced> large_files() {
  return {
      {"big/.env", pattern(512 << 10, 10), 0644, pattern(2 << 20, 11), 0600},
      {"local/.env.local", pattern(1 << 20, 12), 0666, pattern(1 << 20, 13), 0640},
      {"deep/er/.env.production", pattern(2 << 20, 14), 0600, pattern(512 << 10, 15), 0604},
      {"fresh/.env.new", "", 0, pattern(1 << 20, 16), 0444},
  };
}

// Writes the sources, and keeps each old destination in `stash` so that it can be put back with a
// hard link: every kill leaves the same starting point without copying megabytes again.
void lay_out(const std::vector<Replaced>& files, const std::string& src, const std::string& stash) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    write_file(src + "/" + files[i].relative, files[i].fresh, files[i].mode);
    if (files[i].old_mode != 0) write_file(stash + "/" + std::to_string(i), files[i].old, files[i].old_mode);
  }
}

void put_back(const std::vector<Replaced>& files, const std::string& dst, const std::string& stash) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = dst + "/" + files[i].relative;
    const std::string parent = path.substr(0, path.rfind('/'));
    for (const std::string& name : listing(parent)) {
      if (is_temporary_name(name)) ::unlink((parent + "/" + name).c_str());
    }
    ::unlink(path.c_str());
    if (files[i].old_mode != 0) {
      make_dirs(parent);
      ASSERT_EQ(::link((stash + "/" + std::to_string(i)).c_str(), path.c_str()), 0) << path;
    }
  }
}

// Whether the file at `path` holds exactly `expected`.
bool holds(const std::string& path, const std::string& expected) {
  const sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string contents(expected.size() + 1, '\0');
  std::size_t got = 0;
  for (ssize_t n; fd.valid() && got < contents.size() &&
                  (n = ::read(fd.get(), contents.data() + got, contents.size() - got)) != 0;) {
    if (n < 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return got == expected.size() && contents.compare(0, got, expected) == 0;
}

// What stands at `path`: "absent", "old", "new", or a description of anything else.
std::string state_of(const std::string& path, const Replaced& file) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  const mode_t mode = st.st_mode & 07777;
  if (S_ISREG(st.st_mode)) {
    if (file.old_mode != 0 && mode == file.old_mode && holds(path, file.old)) return "old";
    if (mode == file.mode && holds(path, file.fresh)) return "new";
  }
  return std::string(S_ISREG(st.st_mode) ? "file" : "non-file") + " of " + std::to_string(st.st_size) +
         " bytes, mode " + octal(mode);
}

// Checks every entry in the destinations' directories after a kill: each destination is whole, old
// or new, with the matching bits (a new destination is absent or whole). After SIGKILL, and only
// then, a temporary name may stand beside a destination that existed, holding a whole new copy with
// its final bits: the one window left, between linking the copy and renaming it over the old file.
// Nothing else is there. Returns the number of temporary names found.
int check_after_kill(const std::vector<Replaced>& files, const std::string& dst, bool after_sigkill, int& new_count) {
  std::map<std::string, std::vector<const Replaced*>> by_directory;
  for (const Replaced& file : files) {
    const std::string path = dst + "/" + file.relative;
    by_directory[path.substr(0, path.rfind('/'))].push_back(&file);
    const std::string state = state_of(path, file);
    if (state == "new") ++new_count;
    if (file.old_mode != 0) {
      EXPECT_TRUE(state == "old" || state == "new") << file.relative << ": " << state;
    } else {
      EXPECT_TRUE(state == "absent" || state == "new") << file.relative << ": " << state;
    }
  }
  int temporaries = 0;
  for (const auto& [directory, in_it] : by_directory) {
    for (const std::string& name : listing(directory)) {
      const auto same_name = [&](const Replaced* f) { return directory + "/" + name == dst + "/" + f->relative; };
      if (std::any_of(in_it.begin(), in_it.end(), same_name)) continue;
      ++temporaries;
      EXPECT_TRUE(is_temporary_name(name) && after_sigkill) << "unexpected " << directory << "/" << name;
      const bool whole_copy = std::any_of(in_it.begin(), in_it.end(), [&](const Replaced* f) {
        return f->old_mode != 0 && state_of(directory + "/" + name, *f) == "new";
      });
      EXPECT_TRUE(whole_copy) << "temporary file that is not a whole copy: " << directory << "/" << name;
    }
  }
  return temporaries;
}

std::uint64_t seed_from(const char* variable) {
  if (const char* given = std::getenv(variable)) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

// The instant between linking the finished copy under its temporary name and renaming it over the
// old destination, stretched by strace to seconds: a SIGTERM sent then waits until the rename is
// done, so the run ends with the whole new file and no temporary name, before its "Copied" line.
TEST(InterruptedRun, SignalBetweenLinkAndRenameWaitsForTheRename) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  TempDir dir;
  const std::string dst = dir / "dst";
  write_file(dir / "src/.env", "NEW=1\n", 0640);
  write_file(dst + "/.env", "OLD=1\n", 0644);
  // The destination is known to be taken, so the first linkat links the temporary name (a retry
  // through /proc follows where linking by descriptor is refused), and strace holds the run for two
  // seconds after each.
  Started strace({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=linkat", "-e",
                  "inject=linkat:delay_exit=2000000:when=1+", kestrin_binary(), "--source", dir / "src", "--target",
                  dst});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::string> names;
  while ((names = listing(dst)).size() < 2) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no temporary name appeared";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(std::any_of(names.begin(), names.end(), is_temporary_name)) << names[0] << " " << names[1];
  std::ifstream children("/proc/" + std::to_string(strace.pid()) + "/task/" + std::to_string(strace.pid()) +
                         "/children");
  pid_t kestrin = 0;
  ASSERT_TRUE(children >> kestrin);
  ASSERT_EQ(::kill(kestrin, SIGTERM), 0);
  const RunResult r = strace.wait();
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, "Copying .env files...\n");
  EXPECT_EQ(describe_tree(dst), std::vector<std::string>{"f .env 0640 NEW=1\n"});
}

// A kill (SIGKILL, SIGINT or SIGTERM) at a random instant of each of 200 runs that replace large
// files. The kill comes after a random number of "Copied" lines and then a random delay, so that it
// lands anywhere in the copying however fast or loaded the machine is, or, for some runs, a random
// delay after the start.
TEST(KilledRun, EveryDestinationIsWholeOldOrWholeNewAfterAKillAnywhere) {
  const std::uint64_t seed = seed_from("KESTRIN_KILL_SEED");
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KESTRIN_KILL_SEED=" + std::to_string(seed) + " replays it)");
  std::mt19937_64 rng(seed);
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  const std::vector<Replaced> files = large_files();
  lay_out(files, src, dir / "stash");
  const std::vector<std::string> words = {kestrin_binary(), "--source", src, "--target", dst};

  // One whole run tells how long the start and the copying take here.
  put_back(files, dst, dir / "stash");
  using Clock = std::chrono::steady_clock;
  using std::chrono::microseconds;
  const auto started = Clock::now();
  Started calibration(words);
  std::string line;
  ASSERT_TRUE(calibration.read_line(line));
  const auto banner = Clock::now();
  const RunResult whole = calibration.wait();
  const auto startup = std::chrono::duration_cast<microseconds>(banner - started).count();
  const auto copying = std::chrono::duration_cast<microseconds>(Clock::now() - banner).count();
  ASSERT_EQ(whole.status, 0) << whole.err;
  int new_count = 0;
  EXPECT_EQ(check_after_kill(files, dst, false, new_count), 0);
  EXPECT_EQ(new_count, static_cast<int>(files.size()));

  // How long after a "Copied" line a kill may come: one file's share of the copying at first, then
  // shorter while runs outpace the kills and longer while they do not, as the machine's load varies.
  double window = std::max<double>(50, static_cast<double>(copying) / static_cast<double>(files.size()));
  constexpr int kRuns = 200;
  // Half the kills are SIGKILL; the rest are the signals of Ctrl-C and a plain kill.
  const int signals[] = {SIGKILL, SIGKILL, SIGINT, SIGTERM};
  int killed = 0;
  int part_done = 0;
  int temporaries = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    put_back(files, dst, dir / "stash");
    Started kestrin(words);
    // -1: a delay from the start; 0..n-1: after the banner and that many "Copied" lines.
    const int lines_first = std::uniform_int_distribution<int>(-1, static_cast<int>(files.size()) - 1)(rng);
    for (int read = 0; read <= lines_first && kestrin.read_line(line); ++read) {
    }
    const double longest = lines_first < 0 ? static_cast<double>(startup + copying) : window;
    std::this_thread::sleep_for(
        microseconds(std::uniform_int_distribution<std::int64_t>(0, static_cast<std::int64_t>(longest))(rng)));
    const int signal = signals[std::uniform_int_distribution<std::size_t>(0, std::size(signals) - 1)(rng)];
    kestrin.send(signal);
    const RunResult r = kestrin.wait();
    ASSERT_TRUE(r.status == 0 || r.status == 128 + signal) << r.status << " " << r.err;
    killed += r.status != 0;
    if (lines_first >= 0) window = r.status == 0 ? std::max(20.0, window * 0.8) : std::min(1e6, window * 1.2);
    int now_new = 0;
    temporaries += check_after_kill(files, dst, signal == SIGKILL, now_new);
    part_done += now_new > 0 && now_new < static_cast<int>(files.size());
    if (HasFailure()) break;
  }
  // Not vacuous: some kills did land between the first and the last copy.
  EXPECT_GT(part_done, 0) << killed << " of " << kRuns << " runs killed";
  RecordProperty("killed", killed);
  RecordProperty("part_done", part_done);
  RecordProperty("temporaries", temporaries);
}

// The mode a written file in the destination may have: its group and other bits never beyond the
// final ones, and from its first byte on exactly the final bits.
void expect_bits_within(const struct stat& st, mode_t final_mode, const std::string& what) {
  const mode_t mode = st.st_mode & 07777;
  EXPECT_EQ(mode & 0077 & ~final_mode, 0u) << what << ": " << octal(mode) << " against " << octal(final_mode);
  if (st.st_size > 0) {
    EXPECT_EQ(octal(mode), octal(final_mode)) << what << " holds " << st.st_size << " bytes with bits " << octal(mode);
  }
}

// The access mode in /proc/<pid>/fdinfo/<fd>; -1 when it cannot be read.
int access_mode(pid_t pid, const std::string& fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
  std::string key;
  std::string flags;
  while (in >> key >> flags) {
    if (key == "flags:") return static_cast<int>(std::stoul(flags, nullptr, 8)) & (O_ACCMODE | O_PATH);
  }
  return -1;
}

// Inspects a stopped run: every file it has open for writing in the destination, named or not, and
// every entry of the destinations' directories, where a destination is either the old file (the one
// kept in `stash`), untouched, or the whole new one. Returns how many written files held bytes.
int check_while_stopped(pid_t pid, const std::vector<Replaced>& files, const std::string& dst,
                        const std::string& stash) {
  int written = 0;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& fd : listing(fd_dir)) {
    char target[4096];
    const ssize_t n = ::readlink((fd_dir + "/" + fd).c_str(), target, sizeof target);
    struct stat st {};
    if (n <= 0 || access_mode(pid, fd) != O_WRONLY || ::stat((fd_dir + "/" + fd).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    const std::string path(target, static_cast<std::size_t>(n));
    for (const Replaced& file : files) {
      const std::string directory = dst + "/" + file.relative.substr(0, file.relative.rfind('/') + 1);
      if (path.starts_with(directory) && path.find('/', directory.size()) == std::string::npos) {
        expect_bits_within(st, file.mode, "open file " + path);
        written += st.st_size > 0;
      }
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Replaced& file = files[i];
    const std::string path = dst + "/" + file.relative;
    const std::string directory = path.substr(0, path.rfind('/'));
    struct stat old {};
    const bool has_old = file.old_mode != 0 && ::stat((stash + "/" + std::to_string(i)).c_str(), &old) == 0;
    for (const std::string& name : listing(directory)) {
      struct stat st {};
      if (::lstat((directory + "/" + name).c_str(), &st) != 0) continue;
      if (name != file.relative.substr(file.relative.rfind('/') + 1)) {
        EXPECT_TRUE(is_temporary_name(name)) << "unexpected " << directory << "/" << name;
        expect_bits_within(st, file.mode, "temporary file " + name);
      } else if (has_old && st.st_ino == old.st_ino) {
        EXPECT_EQ(octal(st.st_mode), octal(file.old_mode)) << path << " changed in place";
        EXPECT_EQ(st.st_size, static_cast<off_t>(file.old.size())) << path << " changed in place";
      } else {
        EXPECT_EQ(octal(st.st_mode), octal(file.mode)) << path;
        EXPECT_EQ(st.st_size, static_cast<off_t>(file.fresh.size())) << path;
      }
    }
  }
  return written;
}

// SIGSTOP at random instants of runs that replace large files: at no stop does a file being
// written in the destination (unnamed or under a temporary name) let group or others in beyond the
// final bits, nor hold a byte under other bits than the final ones.
TEST(StoppedRun, NoFileBeingWrittenHasWiderBitsThanTheFinalOnes) {
  const std::uint64_t seed = seed_from("KESTRIN_STOP_SEED");
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KESTRIN_STOP_SEED=" + std::to_string(seed) + " replays it)");
  std::mt19937_64 rng(seed);
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  std::vector<Replaced> files = large_files();
  files.push_back({"other/.env.secret", pattern(1 << 20, 17), 0644, pattern(2 << 20, 18), 0400});
  lay_out(files, src, dir / "stash");

  // Until enough stops have caught a file half-written, so that the check is never vacuous.
  int stops = 0;
  int caught_writing = 0;
  for (int run = 0; run < 40 && caught_writing < 20 && !HasFailure(); ++run) {
    put_back(files, dst, dir / "stash");
    Started kestrin({kestrin_binary(), "--source", src, "--target", dst, "--quiet"});
    for (;;) {
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
      if (!kestrin.stop()) break;
      ++stops;
      caught_writing += check_while_stopped(kestrin.pid(), files, dst, dir / "stash") > 0;
      kestrin.resume();
    }
    const RunResult r = kestrin.wait();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_GT(caught_writing, 0) << "no stop out of " << stops << " came while a file was written";
}

enum class Change { remove, make_unreadable, replace_by_link };

// A run writing a large source into a FIFO at its destination blocks once the pipe is full, right
// in the middle of the walk of the source's directory. While it waits the test makes `change` to a
// directory that the walk has listed but not yet entered, then drains the FIFO. The run ends with
// the walker's error for that directory, `error` its system error text; the files copied before
// stay whole, the FIFO got the whole source, and nothing outside the root was read. With `nobody`,
// the run is uid 65534's, in that workspace. With `no_mount_table`, the run sees an empty /proc in
// a mount namespace of its own, so that it trusts no listing and looks at every directory it lists.
void expect_walk_to_fail_after(Change change, const std::string& error, const NobodyWorkspace* nobody = nullptr,
                               bool no_mount_table = false) {
  TempDir dir = nobody != nullptr ? TempDir(nobody->path()) : TempDir();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  const std::string big = pattern(1 << 20, 20);
  write_file(src + "/p/.env.big", big, 0644);
  write_file(dir / "outside/.env", "OUTSIDE=1\n", 0644);
  // Directories around the big file, as many as it takes for one to be listed before it (copied
  // before the change) and one after it (changed before the walk gets there).
  std::vector<std::string> order;
  auto big_at = order.end();
  for (int i = 0; big_at == order.end() || big_at == order.begin() || big_at + 1 == order.end(); ++i) {
    ASSERT_LT(i, 100) << "the listing always puts the big file first or last";
    write_file(src + "/p/q" + std::to_string(i) + "/.env", "q" + std::to_string(i) + "\n", 0644);
    order = listing(src + "/p");
    big_at = std::find(order.begin(), order.end(), ".env.big");
  }
  const std::string changed = src + "/p/" + *(big_at + 1);

  make_dirs(dst + "/p", 0777);
  ASSERT_EQ(::chmod((dst + "/p").c_str(), 0777), 0);
  const std::string fifo = dst + "/p/.env.big";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  const sys::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  ASSERT_EQ(::fcntl(reader.get(), F_SETPIPE_SZ, 65536), 65536);

  std::vector<std::string> words =
      command_words({.args = {"--source", src, "--target", dst}, .as_nobody = nobody != nullptr},
                    nobody != nullptr ? nobody->kestrin() : kestrin_binary());
  if (no_mount_table) {
    words.insert(words.begin(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                 "mount -t tmpfs kestrin-test /proc && exec \"$0\" \"$@\""});
  }
  Started kestrin(words);
  // Once bytes arrive, the run is inside the copy of the big file, which cannot end before the
  // pipe is drained: the walk stands still until then.
  pollfd ready{reader.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "the run never wrote into the FIFO";
  switch (change) {
    case Change::remove: remove_tree(changed); break;
    case Change::make_unreadable: ASSERT_EQ(::chmod(changed.c_str(), 0), 0); break;
    case Change::replace_by_link:
      remove_tree(changed);
      make_symlink(dir / "outside", changed);
      break;
  }
  ASSERT_EQ(::fcntl(reader.get(), F_SETFL, 0), 0);
  std::string received;
  char buffer[65536];
  for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << std::strerror(errno);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  const RunResult r = kestrin.wait();

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: Failed to read directory entry\n\nCaused by:\n    0: IO error for operation on " + changed +
                       ": " + error + "\n    1: " + error + "\n");
  std::string out = "Copying .env files...\n";
  for (auto name = order.begin(); name != big_at; ++name)
    out += "Copied p/" + *name + "/.env\n";
  out += "Copied p/.env.big\n";
  EXPECT_EQ(r.out, out);
  EXPECT_TRUE(received == big) << "the FIFO received " << received.size() << " bytes";
  std::vector<std::string> copied(order.begin(), big_at);
  std::sort(copied.begin(), copied.end());
  std::vector<std::string> tree = {"d p/", "? p/.env.big"};
  for (const std::string& name : copied) {
    tree.push_back("d p/" + name + "/");
    tree.push_back("f p/" + name + "/.env 0644 " + name + "\n");
  }
  EXPECT_EQ(describe_tree(dst), tree);
  EXPECT_EQ(describe_tree(dir / "outside"), std::vector<std::string>{"f .env 0644 OUTSIDE=1\n"});
}

// A directory that is still open reads as empty once removed; one removed before the walk opens
// it cannot be opened.
TEST(ChangedTree, DirectoryRemovedBeforeTheWalkEntersIt) {
  expect_walk_to_fail_after(Change::remove, "No such file or directory (os error 2)");
}

TEST(ChangedTree, DirectoryMadeUnreadableBeforeTheWalkEntersIt) {
  // Root reads any directory: the run needs to be another user for the change to matter.
  std::string why_not;
  const auto nobody = NobodyWorkspace::make(why_not);
  if (!nobody) GTEST_SKIP() << why_not;
  expect_walk_to_fail_after(Change::make_unreadable, "Permission denied (os error 13)", nobody.get());
}

// The walk never follows a link below the root, even where the listing said a directory stood.
TEST(ChangedTree, DirectoryReplacedByALinkOutOfTheRoot) {
  expect_walk_to_fail_after(Change::replace_by_link, "Not a directory (os error 20)");
}

// The same where the run trusts no listing (no mount table to tell where it may): the look at the
// directory it takes before entering finds the link, and the walk still fails on entering it
// instead of passing it over.
TEST(ChangedTree, DirectoryReplacedByALinkWhereNoListingIsTrusted) {
  const RunResult bare = run({.args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                       "mount -t tmpfs kestrin-test /proc && exec \"$0\" --version", kestrin_binary()}},
                             "/usr/bin/unshare");
  // Where no such namespace can be made, or the binary needs /proc itself (a sanitizer build reads
  // its options and its own name there), there is nothing to try.
  if (bare.status != 0 || !bare.err.empty()) GTEST_SKIP() << "the binary cannot run without /proc here: " << bare.err;
  expect_walk_to_fail_after(Change::replace_by_link, "Not a directory (os error 20)", nullptr, true);
}

}  // namespace
}  // namespace kestrin::test
