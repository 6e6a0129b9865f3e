// How a run writes into the target, end to end: with the kernel's beneath-only lookup refused, with a
// source root that is itself a dotenv file, with the target inside the source under another
// spelling, through links that stay inside the target, down chains of directories thousands deep,
// onto a target that is a file, and as an unprivileged user whose copies must neither lose the old
// destination nor drop the setuid and setgid bits.
#include "support/fs.hpp"
#include "support/nobody_workspace.hpp"
#include "support/process.hpp"
#include "support/strace_log.hpp"
#include "support/traced.hpp"
#include "sys/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrin::test {
namespace {

using Lines = std::vector<std::string>;

// The lines of `out` with those between the banner and the last `tail` lines sorted: progress lines
// come in the file system's listing order.
Lines sorted_progress(const std::string& out, std::size_t tail) {
  Lines all = split_lines(out);
  if (all.size() < 1 + tail) return {"<too few lines>", out};
  std::sort(all.begin() + 1, all.end() - static_cast<std::ptrdiff_t>(tail));
  return all;
}

// The names in the open directory `dir`, sorted, read through a descriptor of their own.
Lines sorted_listing_at(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {"<unreadable>"};
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return {"<unreadable>"};
  }
  Lines names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  std::sort(names.begin(), names.end());
  return names;
}

// Leaves `path` to the unprivileged user and group 65534 with exactly `mode` (a change of owner
// clears the setuid and setgid bits, so the bits come after it).
void give_to_nobody(const std::string& path, mode_t mode) {
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// --- Chains of directories, any depth ------------------------------------------------------------

constexpr mode_t kChainFileMode = 0640;

std::string chain_contents(std::size_t level) { return "L" + std::to_string(level) + "\n"; }

// The relative path of the dotenv file at `level` of a chain: "d/" `level` times, then ".env".
std::string chain_file(std::size_t level) {
  std::string path;
  for (std::size_t i = 0; i < level; ++i)
    path += "d/";
  return path + ".env";
}

// Makes `root` the top of a chain root/d/d/.../d holding `files` dotenv files, one ".env" per level
// with chain_contents(level) and kChainFileMode, the deepest directory holding only its ".env".
// Every call names one entry from an open directory, so depth is no limit.
void make_chain(const std::string& root, std::size_t files) {
  make_dirs(root);
  sys::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid()) << root;
  for (std::size_t level = 0; level < files; ++level) {
    const sys::Fd file(::openat(dir.get(), ".env", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid()) << "level " << level;
    const std::string contents = chain_contents(level);
    ASSERT_EQ(::write(file.get(), contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ASSERT_EQ(::fchmod(file.get(), kChainFileMode), 0);
    if (level + 1 == files) break;
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0) << "level " << level;
    dir.reset(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid()) << "level " << level;
  }
}

// "" when `root` holds exactly the chain make_chain makes, in real directories; else the first
// difference.
std::string chain_difference(const std::string& root, std::size_t files) {
  sys::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return "the chain's top cannot be opened";
  for (std::size_t level = 0; level < files; ++level) {
    const std::string where = "level " + std::to_string(level) + ": ";
    const Lines expected = level + 1 < files ? Lines{".env", "d"} : Lines{".env"};
    const Lines names = sorted_listing_at(dir.get());
    if (names != expected) {
      std::string shown;
      for (const std::string& name : names)
        shown += " " + name;
      return where + "holds" + shown;
    }
    struct stat st {};
    if (::fstatat(dir.get(), ".env", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return where + ".env is not a regular file";
    }
    if ((st.st_mode & 07777) != kChainFileMode) return where + ".env has mode " + octal(st.st_mode & 07777);
    const sys::Fd file(::openat(dir.get(), ".env", O_RDONLY | O_CLOEXEC));
    char buffer[64];
    const ssize_t n = file.valid() ? ::read(file.get(), buffer, sizeof buffer) : -1;
    if (n < 0 || std::string(buffer, static_cast<std::size_t>(n)) != chain_contents(level)) {
      return where + ".env holds other contents";
    }
    if (level + 1 < files) {
      dir.reset(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir.valid()) return where + "d is not a directory";
    }
  }
  return "";
}

// The "files" of the JSON summary that is all of `out` (a quiet run), sorted; {"<not the summary>",
// the start of `out`} unless it counts `copied` and `failed`. The paths must need no escaping.
Lines summary_files(const std::string& out, std::size_t copied, std::size_t failed) {
  const std::string head =
      "{\"copied\":" + std::to_string(copied) + ",\"failed\":" + std::to_string(failed) + ",\"files\":[";
  const std::string tail = "]}\n";
  if (!out.starts_with(head) || !out.ends_with(tail)) return {"<not the summary>", out.substr(0, 200)};
  const std::string list = out.substr(head.size(), out.size() - head.size() - tail.size());
  Lines files;
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = list.find("\",\"", start);
    const std::size_t stop = end == std::string::npos ? list.size() : end + 1;
    files.push_back(list.substr(start + 1, stop - start - 2));  // without the quotation marks
    start = stop + 1;
  }
  std::sort(files.begin(), files.end());
  return files;
}

// --- strace --------------------------------------------------------------------------------------

constexpr const char* kStrace = "/usr/bin/strace";

// Runs the binary with `args` under strace and returns how many system calls it made, or -1 when
// strace gave no count; `result` gets the run's own outcome.
long count_system_calls(const std::vector<std::string>& args, RunResult& result) {
  const TempDir scratch;
  const std::string counts = scratch / "counts";
  std::vector<std::string> words = {"-f", "-qq", "-c", "-o", counts, kestrin_binary()};
  words.insert(words.end(), args.begin(), args.end());
  result = run({.args = words, .env = traced_environment()}, kStrace);
  if (!exists(counts)) return -1;
  // The table ends with "% time, seconds, usecs/call, calls, [errors,] total".
  for (const std::string& line : split_lines(read_file(counts))) {
    std::istringstream in(line);
    Lines fields;
    for (std::string field; in >> field;)
      fields.push_back(field);
    if (fields.size() >= 5 && fields.back() == "total") return std::stol(fields[3]);
  }
  return -1;
}

// --- Where the beneath-only lookup is refused ----------------------------------------------------

constexpr const char* kFirstChain = "a/b/c/d/e/f/g/h/i/j/k/l";
constexpr const char* kSecondChain = "a/m/n/o/p/q/r/s/t/u/v/w";

// The lines describe_tree gives for the directories of `chain` below its first name.
Lines chain_directories(const std::string& chain) {
  Lines lines;
  for (std::size_t slash = chain.find('/'); slash != std::string::npos; slash = chain.find('/', slash + 1)) {
    const std::size_t end = chain.find('/', slash + 1);
    lines.push_back("d " + chain.substr(0, end) + "/");
  }
  return lines;
}

// A source with dotenv files at the ends of two chains twelve directories deep that part at a/: the
// walk keeps no handle of a/ while it is deep in the first, and has to open a/ again for the
// second. A target that already holds older copies with other bits and other files, a link to a
// directory inside it and a link to one outside it.
void make_refusal_workspace(const std::string& w) {
  const std::string src = w + "/src";
  const std::string dst = w + "/dst";
  write_file(src + "/.env", "ROOT=1\n", 0640);
  write_file(src + "/a/.env.local", "A=1\n", 0600);
  write_file(src + "/" + kFirstChain + "/.env", "DEEP=1\n", 0644);
  write_file(src + "/" + kSecondChain + "/.env.test", "DEEP TEST=1\n", 0604);
  write_file(src + "/in/sub/.env", "IN=1\n", 0644);
  write_file(src + "/out/.env", "OUT=1\n", 0644);
  write_file(dst + "/.env", "OLD ROOT\n", 0666);
  write_file(dst + "/a/.env.local", "OLD A\n", 0644);
  write_file(dst + "/a/keep.txt", "KEEP\n", 0600);
  write_file(dst + "/a/b/c/.env.other", "OTHER\n", 0600);
  make_dirs(dst + "/real");
  make_dirs(w + "/outside");
  make_symlink("real", dst + "/in");
  make_symlink(w + "/outside", dst + "/out");
}

// Some kernels, seccomp filters and sandboxes refuse openat2 (ENOSYS or EPERM). Such a run must do
// exactly what a run where it works does: same lines, same status, same trees.
TEST(OpenatTwoRefused, RunIsTheSameAsWhereItWorks) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  const TempDir dir;
  // Every run gets a fresh workspace at the same paths, so that even the failure lines match.
  const std::string w = dir / "w";
  const std::string src = w + "/src";
  const std::string dst = w + "/dst";
  const std::vector<std::string> args = {"--source", src, "--target", dst};

  make_refusal_workspace(w);
  const RunResult plain = run({.args = args});
  const Lines plain_tree = describe_tree(w);
  // The reference run itself: the links inside the target are followed, the one out of it refused.
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(sorted_progress(plain.out, 2),
            (Lines{"Copying .env files...", "Copied .env", "Copied a/.env.local",
                   "Copied " + std::string(kFirstChain) + "/.env", "Copied " + std::string(kSecondChain) + "/.env.test",
                   "Copied in/sub/.env",
                   "Failed to create directory " + dst + "/out: a symbolic link leads outside the target",
                   "Environment files copied (5).", "Copy failures: 1"}));
  Lines tree = {"f .env 0640 ROOT=1\n", "d a/", "f a/.env.local 0600 A=1\n"};
  for (const std::string& line : chain_directories(kFirstChain)) {
    tree.push_back(line);
    if (line == "d a/b/c/") tree.push_back("f a/b/c/.env.other 0600 OTHER\n");
  }
  tree.push_back("f " + std::string(kFirstChain) + "/.env 0644 DEEP=1\n");
  tree.push_back("f a/keep.txt 0600 KEEP\n");
  for (const std::string& line : chain_directories(kSecondChain))
    tree.push_back(line);
  tree.push_back("f " + std::string(kSecondChain) + "/.env.test 0604 DEEP TEST=1\n");
  tree.insert(tree.end(),
              {"l in -> real", "l out -> " + w + "/outside", "d real/", "d real/sub/", "f real/sub/.env 0644 IN=1\n"});
  EXPECT_EQ(describe_tree(dst), tree);
  EXPECT_EQ(describe_tree(w + "/outside"), Lines{});

  for (const char* error : {"ENOSYS", "EPERM"}) {
    SCOPED_TRACE(std::string("openat2 fails with ") + error);
    remove_tree(w);
    make_refusal_workspace(w);
    std::vector<std::string> words = {
        "-f", "-qq", "-o", "/dev/null", "-e", std::string("inject=openat2:error=") + error, kestrin_binary()};
    words.insert(words.end(), args.begin(), args.end());
    const RunResult traced = run({.args = words, .env = traced_environment()}, kStrace);
    EXPECT_EQ(traced.status, plain.status);
    EXPECT_EQ(traced.out, plain.out);
    EXPECT_EQ(traced.err, plain.err);
    EXPECT_EQ(describe_tree(w), plain_tree);
  }
}

// --- A source root that is a dotenv file ---------------------------------------------------------

// The one match has the empty relative path, so its destination is the target root joined with "",
// a directory: that copy fails, and the target is neither made nor changed.
TEST(SourceRootIsADotenvFile, DestinationIsTheTargetDirectoryAndNothingIsWritten) {
  struct Case {
    const char* name;
    bool source_is_link;
    bool target_exists;
  };
  const Case cases[] = {
      {"file, no target", false, false},
      {"file, target directory", false, true},
      {"link to a file, no target", true, false},
      {"link to a file, target directory", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    write_file(dir / "real/.env", "REAL=1\n", 0600);
    make_dirs(dir / "linked");
    make_symlink(dir / "real/.env", dir / "linked/.env");
    const std::string source = c.source_is_link ? dir / "linked/.env" : dir / "real/.env";
    const std::string target = dir / "dst";
    if (c.target_exists) {
      write_file(target + "/.env", "OLD=1\n", 0644);
      ASSERT_EQ(::chmod(target.c_str(), 0750), 0);
    }
    const Lines before = describe_tree(dir.path());
    const RunResult r = run({.args = {"--source", source, "--target", target, "--format", "json"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Copying .env files...\nFailed to copy " + source + " to " + target +
                         "/: Is a directory (os error 21)\n{\"copied\":0,\"failed\":1,\"files\":[]}\n");
    EXPECT_EQ(describe_tree(dir.path()), before);
    if (c.target_exists) {
      EXPECT_EQ(octal(file_mode(target)), "0750");
    }
  }
}

// --- A target inside the source, spelled differently ---------------------------------------------

// The target's own files are never walked as the source's, whatever the spelling of its path: only
// the source's files are copied, and nothing lands at t/t/.
TEST(TargetInsideTheSource, IsNeverWalkedIntoWhateverItsSpelling) {
  enum class Spelling { dot_dot, absolute_link, relative_link };
  for (const Spelling spelling : {Spelling::dot_dot, Spelling::absolute_link, Spelling::relative_link}) {
    SCOPED_TRACE(spelling == Spelling::dot_dot         ? "x/../t"
                 : spelling == Spelling::absolute_link ? "tl -> {src}/t"
                                                       : "tl -> t");
    const TempDir dir;
    const std::string src = dir / "src";
    write_file(src + "/.env", "SOURCE=1\n", 0644);
    write_file(src + "/sub/.env", "SUB=1\n", 0600);
    write_file(src + "/t/.env", "TARGET'S OWN=1\n", 0644);
    make_dirs(src + "/x");
    Lines tree = {"f .env 0644 SOURCE=1\n",   "d sub/",   "f sub/.env 0600 SUB=1\n",  "d t/",
                  "f t/.env 0644 SOURCE=1\n", "d t/sub/", "f t/sub/.env 0600 SUB=1\n"};
    std::string target = src + "/x/../t";
    if (spelling != Spelling::dot_dot) {
      const std::string to = spelling == Spelling::absolute_link ? src + "/t" : "t";
      make_symlink(to, src + "/tl");
      tree.push_back("l tl -> " + to);
      target = src + "/tl";
    }
    tree.push_back("d x/");
    const RunResult r = run({.args = {"--source", src, "--target", target}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(sorted_progress(r.out, 1),
              (Lines{"Copying .env files...", "Copied .env", "Copied sub/.env", "Environment files copied (2)."}));
    EXPECT_EQ(describe_tree(src), tree);
  }
}

// A target that does not exist yet is made by the first copy, in a directory the walk has still to
// enter: the walk must pass it over all the same.
TEST(TargetInsideTheSource, MadeByTheFirstCopyIsNeverWalkedInto) {
  const TempDir dir;
  const std::string src = dir / "src";
  write_file(src + "/.env", "SOURCE=1\n", 0644);
  // The target goes into a directory listed after .env, which is copied (making the target) before
  // the walk lists that directory.
  std::string parent;
  Lines parents;
  for (int i = 0; parent.empty(); ++i) {
    ASSERT_LT(i, 100) << "the listing always puts .env last";
    const std::string name = "p" + std::to_string(i);
    make_dirs(src + "/" + name + "/x");
    parents.push_back(name);
    const Lines order = listing(src);
    const auto env = std::find(order.begin(), order.end(), ".env");
    if (env < std::find(order.begin(), order.end(), name)) parent = name;
  }
  const std::string target = src + "/" + parent + "/x/../t";
  const RunResult r = run({.args = {"--source", src, "--target", target}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Copying .env files...\nCopied .env\nEnvironment files copied (1).\n");
  Lines tree = {"f .env 0644 SOURCE=1\n"};
  std::sort(parents.begin(), parents.end());
  for (const std::string& name : parents) {
    tree.push_back("d " + name + "/");
    if (name == parent) {
      tree.push_back("d " + name + "/t/");
      tree.push_back("f " + name + "/t/.env 0644 SOURCE=1\n");
    }
    tree.push_back("d " + name + "/x/");
  }
  EXPECT_EQ(describe_tree(src), tree);
}

// --- Links in the target that stay inside it -----------------------------------------------------

// An absolute link into the target and a relative one that climbs out of it and comes back in are
// followed, directories below them made as needed; a link that leads out of the target still
// stops the copy, and nothing is written where it leads.
TEST(DestinationLinks, StayingInsideTheTargetAreFollowedHoweverWritten) {
  const TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  write_file(src + "/config/.env", "CONFIG=1\n", 0640);
  write_file(src + "/config/deeper/.env.local", "DEEPER=1\n", 0600);
  write_file(src + "/c/.env", "C=1\n", 0644);
  write_file(src + "/x/.env", "X=1\n", 0644);
  make_dirs(dst + "/real");
  make_dirs(dst + "/inner");
  make_dirs(dir / "outside");
  make_symlink(dst + "/real", dst + "/config");
  make_symlink("../dst/inner", dst + "/c");
  make_symlink(dir / "outside", dst + "/x");
  const RunResult r = run({.args = {"--source", src, "--target", dst}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sorted_progress(r.out, 2),
            (Lines{"Copying .env files...", "Copied c/.env", "Copied config/.env", "Copied config/deeper/.env.local",
                   "Failed to create directory " + dst + "/x: a symbolic link leads outside the target",
                   "Environment files copied (3).", "Copy failures: 1"}));
  EXPECT_EQ(describe_tree(dst),
            (Lines{"l c -> ../dst/inner", "l config -> " + dst + "/real", "d inner/", "f inner/.env 0644 C=1\n",
                   "d real/", "f real/.env 0640 CONFIG=1\n", "d real/deeper/",
                   "f real/deeper/.env.local 0600 DEEPER=1\n", "l x -> " + dir / "outside"}));
  EXPECT_EQ(describe_tree(dir / "outside"), Lines{});
}

// A link in the target that leads out of it to the source file itself is a copy already made; and
// telling so has the kernel follow nothing through the link (an automount on its way would fire, a
// hung remote path there would hold the run): its text, spelled from the target's place, is
// compared with the source's own path. A link out to any other file still fails that copy.
struct LinkOut {
  const char* name;
  const char* source_link;  // what src/.env links to, or nullptr for a regular file
  const char* link;         // dst/.env's text; "ABS" stands for the source's canonical path
  bool copied;
};

class DestinationLinksOut : public testing::TestWithParam<LinkOut> {};

TEST_P(DestinationLinksOut, ToTheSourceAreCopiesAndTheLinkIsNeverFollowed) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  if (!exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here: the source's path is read from it";
  const LinkOut& c = GetParam();
  const TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  write_file(dir / "main/.env", "MAIN=1\n", 0640);
  write_file(dir / "other/.env", "OTHER=1\n", 0640);
  if (c.source_link != nullptr) {
    make_dirs(src);
    make_symlink(c.source_link, src + "/.env");
  } else {
    write_file(src + "/.env", "SRC=1\n", 0640);
  }
  make_dirs(dst);
  char* canonical = ::realpath(src.c_str(), nullptr);
  ASSERT_NE(canonical, nullptr);
  const std::string link = std::string(c.link) == "ABS" ? std::string(canonical) + "/.env" : c.link;
  std::free(canonical);
  make_symlink(link, dst + "/.env");
  const Lines before = describe_tree(dir.path());
  const std::string trace = dir / "trace";
  const RunResult r = run({.args = {"-f", "-qq", "-y", "-s", "4096", "-o", trace, "-e", "trace=%file,%desc",
                                    kestrin_binary(), "--source", src, "--target", dst},
                           .env = traced_environment()},
                          "/usr/bin/strace");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(
      split_lines(r.out),
      c.copied ? (Lines{"Copying .env files...", "Copied .env", "Environment files copied (1)."})
               : (Lines{"Copying .env files...",
                        "Failed to copy " + src + "/.env to " + dst + "/.env: a symbolic link leads outside the target",
                        "No environment files copied.", "Copy failures: 1"}));
  Lines after = describe_tree(dir.path());
  after.erase(
      std::remove_if(after.begin(), after.end(), [](const std::string& l) { return l.starts_with("f trace "); }),
      after.end());
  EXPECT_EQ(after, before);
  // Every look at the target's .env is at the link itself.
  for (const TracedCall& call : read_trace(trace)) {
    if (call.line.find(dst + ">, \".env\"") != std::string::npos && call.name != "readlinkat") {
      EXPECT_NE(call.line.find("NOFOLLOW"), std::string::npos) << call.line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationLinksOut,
    testing::Values(LinkOut{"relative", nullptr, "../src/.env", true}, LinkOut{"absolute", nullptr, "ABS", true},
                    LinkOut{"to_the_file_the_source_links_to", "../main/.env", "../main/.env", true},
                    LinkOut{"through_a_name_that_climbs_back", nullptr, "../other/../src/.env", false},
                    LinkOut{"to_another_file", nullptr, "../other/.env", false}),
    [](const testing::TestParamInfo<LinkOut>& info) { return std::string(info.param.name); });

// Links that climb: a destination behind kLinks links, each in a directory 2 × kDepth levels down,
// that climb kDepth levels (straight, or in a zigzag that steps back down one name after each ".."
// and climbs two) and come down kDepth again to the next. Climbing is as cheap as coming
// down: the names the run has the kernel look up (one per openat, each name of an openat2 path)
// grow with the depth, not with its square, whether the kernel has openat2 or not (refused here
// by strace, as a seccomp filter would). strace lists the calls; no timing.
class DestinationLinksThatClimb : public testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(DestinationLinksThatClimb, CostLookupsInProportionToTheDepth) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  constexpr std::size_t kDepth = 100;
  constexpr std::size_t kLinks = 10;
  const TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  std::string down;
  std::string up;
  const auto [refused, zigzag] = GetParam();
  for (std::size_t i = 0; i < kDepth; ++i) {
    down += "c/";
    up += zigzag ? "../c/../" : "../";
  }
  const std::string bottom = dst + "/" + down + down;
  write_file(src + "/go/.env", "GO=1\n", 0640);
  make_dirs(bottom + "end");
  make_symlink(down + down + "l1", dst + "/go");
  for (std::size_t i = 1; i <= kLinks; ++i) {
    make_symlink(up + down + (i == kLinks ? "end" : "l" + std::to_string(i + 1)), bottom + "l" + std::to_string(i));
  }
  const std::string trace = dir / "trace";
  std::vector<std::string> words = {"-f", "-qq", "-s", "65536", "-o", trace};
  if (refused) {
    words.insert(words.end(), {"-e", "inject=openat2:error=ENOSYS"});
  }
  words.insert(words.end(), {kestrin_binary(), "--source", src, "--target", dst, "--quiet", "--format", "json"});
  const RunResult r = run({.args = words, .env = traced_environment()}, "/usr/bin/strace");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(summary_files(r.out, 1, 0), Lines{"go/.env"});
  EXPECT_EQ(read_file(bottom + "end/.env"), "GO=1\n");
  const std::vector<TracedCall> calls = read_trace(trace);
  std::size_t lookups = 0;
  for (const TracedCall& call : calls) {
    if (call.name == "openat2" && !call.strings.empty()) {
      lookups += std::max<std::size_t>(1, std::count(call.strings[0].begin(), call.strings[0].end(), '/') + 1);
    } else if (call.name == "openat") {
      ++lookups;
    }
  }
  // Each link's text has 2 × kDepth names (4 × kDepth in a zigzag); a walk from the root for every
  // ".." would take about 1.5 × kDepth² for each link (3 × kDepth² in a zigzag).
  const std::size_t kWalked = kLinks * (zigzag ? 4 : 2) * kDepth;
  EXPECT_LE(lookups, 2 * kWalked) << calls.size() << " system calls";
  EXPECT_LE(calls.size(), 8 * kWalked) << lookups << " names looked up";
}

INSTANTIATE_TEST_SUITE_P(Openat2, DestinationLinksThatClimb, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                           return std::string(std::get<0>(info.param) ? "openat2_refused" : "openat2_as_given") +
                                  (std::get<1>(info.param) ? "_zigzag" : "_straight");
                         });

// --- Files the run reads ----------------------------------------------------------------------------

// The options file is looked at and opened through one handle of its directory: a directory swapped
// in between (here one whose options.json names another location, standing for one whose file is a
// device that an open alone sets acting) cannot make the run open another file than it looked at.
// The run is held at the open, the directories are swapped, and it goes on.
TEST(FilesTheRunReads, ADirectorySwappedBetweenTheLookAndTheOpenChangesNothing) {
  SKIP_UNLESS_TRACEABLE();
  const TempDir dir;
  const std::string repo = dir / "repo";
  write_file(dir / "src/.env", "A=1\n", 0644);
  write_file(repo + "/.velmora/options.json", R"({"copy_locations":["looked-at"]})");
  write_file(repo + "/swapped/options.json", R"({"copy_locations":["swapped-in"]})");
  Traced t({.args = {"--source", dir / "src", "--target", dir / "dst", "--repo", repo}});
  ASSERT_TRUE(t.run_until([&](const Syscall& c) {
    return is_call(c, SYS_openat) && (c.args[2] & O_PATH) == 0 && t.path_of(c).ends_with("options.json");
  }));
  ASSERT_EQ(::rename((repo + "/.velmora").c_str(), (repo + "/was").c_str()), 0);
  ASSERT_EQ(::rename((repo + "/swapped").c_str(), (repo + "/.velmora").c_str()), 0);
  const RunResult r = t.finish();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Copying .env files...\nCopied .env\nNo .env files found for looked-at\nEnvironment files copied (1).\n");
}

// --- Deep destinations ---------------------------------------------------------------------------

// Making a destination's directories costs work in proportion to the names made, not to the depth
// for every file: a chain of 1000 directories with a file at every level costs about what 1000
// directories side by side do. strace counts the system calls; a run here makes about 25 per file.
TEST(DeepDestinations, CostSystemCallsInProportionToTheFiles) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  constexpr std::size_t kFiles = 1000;
  constexpr long kCallsPerFile = 60;
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "a chain 1000 deep" : "1000 directories side by side");
    const TempDir dir;
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";
    Lines files;
    if (deep) {
      ASSERT_NO_FATAL_FAILURE(make_chain(src, kFiles));
      for (std::size_t level = 0; level < kFiles; ++level)
        files.push_back(chain_file(level));
    } else {
      for (std::size_t i = 0; i < kFiles; ++i) {
        files.push_back("d" + std::to_string(i) + "/.env");
        write_file(src + "/" + files.back(), chain_contents(i), kChainFileMode);
      }
    }
    std::sort(files.begin(), files.end());
    RunResult r;
    const long calls = count_system_calls({"--source", src, "--target", dst, "--quiet", "--format", "json"}, r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(summary_files(r.out, kFiles, 0), files);
    EXPECT_EQ(describe_tree(dst), describe_tree(src));
    EXPECT_GT(calls, 0);
    EXPECT_LE(calls, kCallsPerFile * static_cast<long>(kFiles)) << calls << " system calls for " << kFiles << " files";
  }
}

// In a target the run makes, going on to a directory beside the last one reaches what the two share
// in one lookup: 300 directories side by side twelve levels down cost about what 300 side by side
// at the top do, not a dozen lookups more for each (which a walk down from the root would take).
TEST(DeepDestinations, SiblingsDeepDownCostAboutWhatSiblingsAtTheTopDo) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  constexpr std::size_t kFiles = 300;
  long calls[2] = {0, 0};
  for (const bool deep : {false, true}) {
    SCOPED_TRACE(deep ? "twelve levels down" : "at the top");
    const TempDir dir;
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";
    const std::string parent = deep ? std::string(kFirstChain) + "/" : "";
    Lines files;
    for (std::size_t i = 0; i < kFiles; ++i) {
      files.push_back(parent + "d" + std::to_string(i) + "/.env");
      write_file(src + "/" + files.back(), chain_contents(i), kChainFileMode);
    }
    std::sort(files.begin(), files.end());
    RunResult r;
    calls[deep] = count_system_calls({"--source", src, "--target", dst, "--quiet", "--format", "json"}, r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(summary_files(r.out, kFiles, 0), files);
    EXPECT_EQ(describe_tree(dst), describe_tree(src));
    ASSERT_GT(calls[deep], 0);
  }
  EXPECT_LE(calls[1], calls[0] + 3 * static_cast<long>(kFiles))
      << calls[1] << " system calls twelve levels down, " << calls[0] << " at the top, for " << kFiles << " files";
}

// A chain 5000 deep, its paths well past PATH_MAX, copies whole (a cost that grew with the square of
// the depth would keep this run busy for many minutes).
TEST(DeepDestinations, ChainFiveThousandDeepCopiesWhole) {
  constexpr std::size_t kFiles = 5000;
  const TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  ASSERT_NO_FATAL_FAILURE(make_chain(src, kFiles));
  Lines files;
  for (std::size_t level = 0; level < kFiles; ++level)
    files.push_back(chain_file(level));
  std::sort(files.begin(), files.end());
  const RunResult r = run({.args = {"--source", src, "--target", dst, "--quiet", "--format", "json"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(summary_files(r.out, kFiles, 0), files);
  EXPECT_EQ(chain_difference(dst, kFiles), "");
}

// --- A target root that is a file ----------------------------------------------------------------

// Runs a copy of .env and sub/.env into a target root that `make_root` puts in the way, and checks
// that each copy fails on its own, .env's with "File exists" and sub/.env's with `sub_error`, and
// that nothing changes on disk, where `root_line` describes the target root.
void expect_each_copy_fails(const std::function<void(const std::string&)>& make_root, const std::string& sub_error,
                            const std::string& root_line) {
  const TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  write_file(src + "/.env", "ROOT=1\n", 0644);
  write_file(src + "/sub/.env", "SUB=1\n", 0644);
  make_root(dst);
  const RunResult r = run({.args = {"--source", src, "--target", dst}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sorted_progress(r.out, 2),
            (Lines{"Copying .env files...", "Failed to create directory " + dst + "/sub: " + sub_error,
                   "Failed to create directory " + dst + ": File exists (os error 17)", "No environment files copied.",
                   "Copy failures: 2"}));
  EXPECT_EQ(describe_tree(dir.path()),
            (Lines{root_line, "d src/", "f src/.env 0644 ROOT=1\n", "d src/sub/", "f src/sub/.env 0644 SUB=1\n"}));
}

// A file standing at the target root is the destination directory of .env (EEXIST) and an ancestor
// of that of sub/.env (ENOTDIR), as making each directory tree top-down reports it.
TEST(TargetRootIsAFile, EachCopyFailsWithItsOwnError) {
  expect_each_copy_fails([](const std::string& dst) { write_file(dst, "A FILE\n", 0600); },
                         "Not a directory (os error 20)", "f dst 0600 A FILE\n");
}

// A target that is a dangling link is no directory and cannot be made one: each copy fails as
// `mkdir -p` would there, "File exists" for the root and for a directory below it alike, and the
// link and the place it names stay as they were.
TEST(TargetRootIsADanglingLink, EachCopyFailsAsMkdirWould) {
  expect_each_copy_fails([](const std::string& dst) { make_symlink("missing", dst); }, "File exists (os error 17)",
                         "l dst -> missing");
}

// --- As an unprivileged user ---------------------------------------------------------------------

// A directory that takes no new file from the user can still hold a destination the user may write:
// it is written in place. Where its bits then cannot be set (the user does not own it), the copy
// fails before a byte of the old contents is lost; where they can, it is copied.
TEST(InPlaceWrite, NeverLosesTheOldContents) {
  std::string why_not;
  const auto nobody = NobodyWorkspace::make(why_not);
  if (!nobody) GTEST_SKIP() << why_not;
  for (const bool owned_by_nobody : {false, true}) {
    SCOPED_TRACE(owned_by_nobody ? "the user's own destination" : "root's destination");
    const TempDir dir(nobody->path());
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";
    write_file(src + "/.env", "NEW=1\n", 0640);
    ASSERT_NO_FATAL_FAILURE(give_to_nobody(src + "/.env", 0640));
    write_file(dst + "/.env", "OLD\n", 0666);
    ASSERT_EQ(::chmod(src.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dst.c_str(), 0755), 0);  // root's: the user can make no file in it
    if (owned_by_nobody) {
      ASSERT_NO_FATAL_FAILURE(give_to_nobody(dst + "/.env", 0666));
    }
    const RunResult r = nobody->run({.args = {"--source", src, "--target", dst}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    if (owned_by_nobody) {
      EXPECT_EQ(r.out, "Copying .env files...\nCopied .env\nEnvironment files copied (1).\n");
      EXPECT_EQ(describe_tree(dst), Lines{"f .env 0640 NEW=1\n"});
    } else {
      EXPECT_EQ(r.out, "Copying .env files...\nFailed to copy " + src + "/.env to " + dst +
                           "/.env: Operation not permitted (os error 1)\nNo environment files copied.\n"
                           "Copy failures: 1\n");
      EXPECT_EQ(describe_tree(dst), Lines{"f .env 0666 OLD\n"});
    }
  }
}

// The setuid and setgid bits of a user's own files reach the copies: they are set once the contents
// are written, since a write by anyone but root clears them. New destinations and an old one with
// other bits alike.
TEST(ExactBits, SetuidAndSetgidSurviveForAnUnprivilegedUser) {
  std::string why_not;
  const auto nobody = NobodyWorkspace::make(why_not);
  if (!nobody) GTEST_SKIP() << why_not;
  struct Case {
    const char* name;
    mode_t mode;
    bool old_destination;  // a destination with 0600 is already there
  };
  const Case cases[] = {
      {".env.setuid", 04755, false},         {".env.setgid", 02750, false},         {".env.both", 06710, false},
      {".env.setuid-over-old", 04755, true}, {".env.setgid-over-old", 02750, true},
  };
  const TempDir dir(nobody->path());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  make_dirs(src);
  ASSERT_EQ(::chmod(src.c_str(), 0755), 0);
  make_dirs(dst);
  ASSERT_NO_FATAL_FAILURE(give_to_nobody(dst, 0755));
  Lines copied;
  Lines tree;
  for (const Case& c : cases) {
    const std::string contents = std::string(c.name) + "=1\n";
    write_file(src + "/" + c.name, contents, c.mode);
    ASSERT_NO_FATAL_FAILURE(give_to_nobody(src + "/" + c.name, c.mode));
    if (c.old_destination) {
      write_file(dst + "/" + c.name, "OLD\n", 0600);
      ASSERT_NO_FATAL_FAILURE(give_to_nobody(dst + "/" + c.name, 0600));
    }
    copied.push_back(std::string("Copied ") + c.name);
    tree.push_back("f " + std::string(c.name) + " " + octal(c.mode) + " " + contents);
  }
  std::sort(copied.begin(), copied.end());
  std::sort(tree.begin(), tree.end());
  const RunResult r = nobody->run({.args = {"--source", src, "--target", dst}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Lines expected = {"Copying .env files..."};
  expected.insert(expected.end(), copied.begin(), copied.end());
  expected.push_back("Environment files copied (5).");
  EXPECT_EQ(sorted_progress(r.out, 1), expected);
  EXPECT_EQ(describe_tree(dst), tree);
}

}  // namespace
}  // namespace kestrin::test
