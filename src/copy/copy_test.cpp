// copy_env_file on real trees: directories, bits, links, failures, atomic replacement and long paths.
#include "copy/copy.hpp"

#include "report/reporter.hpp"
#include "support/fs.hpp"
#include "sys/fd.hpp"
#include "sys/open.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrin {
namespace {

using test::describe_tree;
using test::file_mode;
using test::make_dirs;
using test::make_symlink;
using test::TempDir;
using test::write_file;

constexpr uid_t kNobody = 65534;

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
  mode_t old_;
};

// A summary as one comparable line.
std::string describe(const CopySummary& summary) {
  std::string text = "copied " + std::to_string(summary.copied) + ", failed " + std::to_string(summary.failed) + ":";
  for (const auto& file : summary.files) {
    text += " [" + file + "]";
  }
  return text;
}

struct Call {
  std::string source;
  std::string destination;
  std::string relative;
};

// Copies and reports as the search does: the source opened from its directory, the destination
// found below the target root, which is the destination without `relative` (or, where the
// destination does not end with it, the destination's own directory).
void copy_call(const Call& call, Reporter& reporter) {
  std::string_view root = call.destination;
  std::string_view relative = call.relative;
  if (root.ends_with("/" + call.relative)) {
    root.remove_suffix(call.relative.size() + 1);
  } else {
    root = sys::split_last(call.destination).parent;
    relative = sys::split_last(call.destination).name;
  }
  Target target{std::string(root)};
  auto source_dir = sys::at_path(call.source);
  ASSERT_TRUE(source_dir) << call.source;
  const std::string name(source_dir->name);
  const sys::PathSplit destination = sys::split_last(relative);
  reporter.copy_outcome(copy_env_file(SourceFile{source_dir->dir, name.c_str()},
                                      Destination{destination.parent, destination.name}, target),
                        relative, target.root(), [&] { return call.source; });
}

struct Outcome {
  std::string out;      // what the calls printed
  std::string summary;  // describe() of the summary they shared
};

std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    static_cast<void>(entry);
    ++count;
  }
  return count;
}

// Runs the calls in this process, capturing what they print. Every call must close what it opens.
Outcome copy_all(const std::vector<Call>& calls, bool quiet = false) {
  const std::size_t descriptors = open_descriptor_count();
  CopySummary summary;
  Reporter reporter(quiet, summary);
  testing::internal::CaptureStdout();
  for (const auto& call : calls) {
    copy_call(call, reporter);
  }
  Outcome outcome{testing::internal::GetCapturedStdout(), describe(summary)};
  EXPECT_EQ(open_descriptor_count(), descriptors) << "descriptors left open";
  return outcome;
}

std::string read_all(int fd) {
  std::string data;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// The descriptor on which a child hands its summary back.
constexpr int kSummaryFd = 3;

// Runs the calls in a forked child after `prepare` (dropping privileges, setting limits), which
// returns false when it cannot do its part. Returns nothing when it could not.
std::optional<Outcome> copy_all_in_child(const std::function<bool()>& prepare, const std::vector<Call>& calls) {
  int out_pipe[2];
  int summary_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(summary_pipe) != 0) {
    ADD_FAILURE() << "pipe";
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork";
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(out_pipe[0]);
    ::close(summary_pipe[0]);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(summary_pipe[1], kSummaryFd);
    if (!prepare()) {
      ::_exit(77);
    }
    CopySummary summary;
    Reporter reporter(false, summary);
    for (const auto& call : calls) {
      copy_call(call, reporter);
    }
    const std::string text = describe(summary);
    const bool written = ::write(kSummaryFd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out_pipe[1]);
  ::close(summary_pipe[1]);
  Outcome outcome{read_all(out_pipe[0]), read_all(summary_pipe[0])};
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    return std::nullopt;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return outcome;
}

bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

void chown_to_nobody(const std::string& path) { ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0) << path; }

TEST(CopyEnvFile, CreatesMissingDirectoriesUnderTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    TempDir dir;
    write_file(dir / "src/a/b/.env", "A=1\n", 0640);
    make_dirs(dir / "dst");
    make_dirs(dir / "dst/a");  // an existing directory on the way is no failure
    const UmaskGuard guard(mask);
    const Outcome outcome = copy_all({{dir / "src/a/b/.env", dir / "dst/a/b/c/.env", "a/b/c/.env"}});
    EXPECT_EQ(outcome.out, "Copied a/b/c/.env\n");
    EXPECT_EQ(outcome.summary, "copied 1, failed 0: [a/b/c/.env]");
    EXPECT_EQ(describe_tree(dir / "dst"),
              (std::vector<std::string>{"d a/", "d a/b/", "d a/b/c/", "f a/b/c/.env 0640 A=1\n"}));
    EXPECT_EQ(file_mode(dir / "dst/a/b"), 0777 & ~mask) << std::oct << mask;
    EXPECT_EQ(file_mode(dir / "dst/a/b/c"), 0777 & ~mask) << std::oct << mask;
  }
}

TEST(CopyEnvFile, DestinationGetsContentsAndExactlyTheSourceBits) {
  struct Case {
    std::string name;
    mode_t source_mode;
    std::string contents;
    std::optional<mode_t> old_mode;  // an existing destination, with contents "old, longer contents\n"
  };
  const Case cases[] = {
      {"0640 over 0777", 0640, "NEW=1\n", 0777},   {"read-only source", 0400, "RO=1\n", 0644},
      {"secret over public", 0600, "S=1\n", 0644}, {"wider than the umask", 0666, "W=1\n", std::nullopt},
      {"executable", 0755, "X=1\n", 0600},         {"empty source", 0644, "", 0644},
  };
  const UmaskGuard guard(077);
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "src/.env", c.contents, c.source_mode);
    make_dirs(dir / "dst");
    if (c.old_mode) {
      write_file(dir / "dst/.env", "old, longer contents\n", *c.old_mode);
    }
    const Outcome outcome = copy_all({{dir / "src/.env", dir / "dst/.env", ".env"}});
    EXPECT_EQ(outcome.out, "Copied .env\n") << c.name;
    EXPECT_EQ(outcome.summary, "copied 1, failed 0: [.env]") << c.name;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.source_mode));
    // The whole directory: the file and nothing else, no temporary file left behind.
    EXPECT_EQ(describe_tree(dir / "dst"), std::vector<std::string>{"f .env " + std::string(mode) + " " + c.contents})
        << c.name;
  }
}

// A link at the destination stays a link and the file it leads to is replaced, as long as that file
// is inside the target: links arrive with a checked-out branch and must not steer writes elsewhere.
TEST(CopyEnvFile, LinkedDestinationReplacesTheFileAtTheEndAndKeepsTheLinks) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link (under the temp dir) -> target
    std::string out;                                          // what the copy prints
    std::vector<std::string> tree;                            // describe_tree of the temp dir after the copy
  };
  const std::string copied = "Copied .env\n";
  const std::string refused = "Failed to copy {src} to {dst}: a symbolic link leads outside the target\n";
  const Case cases[] = {
      {"relative link inside the target",
       {{"dst/.env", "sub/.env.real"}},
       copied,
       {"d dst/", "l dst/.env -> sub/.env.real", "d dst/sub/", "f dst/sub/.env.real 0600 NEW\n", "d shared/",
        "f shared/.env 0644 OLD\n"}},
      {"chain of links",
       {{"dst/.env", "hop"}, {"dst/hop", "sub/.env.real"}},
       copied,
       {"d dst/", "l dst/.env -> hop", "l dst/hop -> sub/.env.real", "d dst/sub/", "f dst/sub/.env.real 0600 NEW\n",
        "d shared/", "f shared/.env 0644 OLD\n"}},
      {"dangling link inside the target",
       {{"dst/.env", "created.env"}},
       copied,
       {"d dst/", "l dst/.env -> created.env", "f dst/created.env 0600 NEW\n", "d dst/sub/",
        "f dst/sub/.env.real 0644 INSIDE\n", "d shared/", "f shared/.env 0644 OLD\n"}},
      {"link out of the target",
       {{"dst/.env", "../shared/.env"}},
       refused,
       {"d dst/", "l dst/.env -> ../shared/.env", "d dst/sub/", "f dst/sub/.env.real 0644 INSIDE\n", "d shared/",
        "f shared/.env 0644 OLD\n"}},
      {"chain that ends outside",
       {{"dst/.env", "hop"}, {"dst/hop", "../shared/.env"}},
       refused,
       {"d dst/", "l dst/.env -> hop", "l dst/hop -> ../shared/.env", "d dst/sub/", "f dst/sub/.env.real 0644 INSIDE\n",
        "d shared/", "f shared/.env 0644 OLD\n"}},
      {"dangling link out of the target",
       {{"dst/.env", "../shared/created.env"}},
       refused,
       {"d dst/", "l dst/.env -> ../shared/created.env", "d dst/sub/", "f dst/sub/.env.real 0644 INSIDE\n", "d shared/",
        "f shared/.env 0644 OLD\n"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "src/.env", "NEW\n", 0600);
    write_file(dir / "shared/.env", "OLD\n", 0644);
    write_file(dir / "dst/sub/.env.real", "INSIDE\n", 0644);
    for (const auto& [link, target] : c.links) {
      make_symlink(target, dir / link);
    }
    const Outcome outcome = copy_all({{dir / "src/.env", dir / "dst/.env", ".env"}});
    std::string expected = c.out;
    if (expected == refused) {
      expected = "Failed to copy " + (dir / "src/.env") + " to " + (dir / "dst/.env") +
                 ": a symbolic link leads outside the target\n";
    }
    EXPECT_EQ(outcome.out, expected) << c.name;
    EXPECT_EQ(outcome.summary, c.out == copied ? "copied 1, failed 0: [.env]" : "copied 0, failed 1:") << c.name;
    test::remove_tree(dir / "src");
    EXPECT_EQ(describe_tree(dir.path()), c.tree) << c.name;
  }
}

TEST(CopyEnvFile, AbsoluteLinksAtTheDestinationAreFollowedOnlyWithinTheTarget) {
  TempDir dir;
  write_file(dir / "src/.env", "NEW\n", 0640);
  write_file(dir / "shared/.env", "OLD\n", 0644);
  write_file(dir / "dst/real/.env", "OLD INSIDE\n", 0644);
  make_symlink(dir / "dst/real/.env", dir / "dst/.env");
  make_symlink(dir / "shared/.env", dir / "dst/.env.out");
  const Outcome outcome =
      copy_all({{dir / "src/.env", dir / "dst/.env", ".env"}, {dir / "src/.env", dir / "dst/.env.out", ".env.out"}});
  EXPECT_EQ(outcome.out, "Copied .env\nFailed to copy " + (dir / "src/.env") + " to " + (dir / "dst/.env.out") +
                             ": a symbolic link leads outside the target\n");
  EXPECT_EQ(describe_tree(dir / "dst"),
            (std::vector<std::string>{"l .env -> " + dir / "dst/real/.env", "l .env.out -> " + dir / "shared/.env",
                                      "d real/", "f real/.env 0640 NEW\n"}));
  EXPECT_EQ(describe_tree(dir / "shared"), std::vector<std::string>{"f .env 0644 OLD\n"});
}

// A linked directory on the way may lead anywhere inside the target, never out of it; nothing is
// created outside either.
TEST(CopyEnvFile, LinkedDirectoriesOnTheWayStayWithinTheTarget) {
  TempDir dir;
  write_file(dir / "src/.env", "NEW\n", 0600);
  make_dirs(dir / "dst/real");
  make_dirs(dir / "outside");
  make_symlink("real", dir / "dst/inside");
  make_symlink(dir / "outside", dir / "dst/out");
  const Outcome outcome = copy_all({{dir / "src/.env", dir / "dst/inside/new/.env", "inside/new/.env"},
                                    {dir / "src/.env", dir / "dst/out/.env", "out/.env"},
                                    {dir / "src/.env", dir / "dst/out/deeper/.env", "out/deeper/.env"}});
  EXPECT_EQ(outcome.out, "Copied inside/new/.env\nFailed to create directory " + (dir / "dst/out") +
                             ": a symbolic link leads outside the target\nFailed to create directory " +
                             (dir / "dst/out/deeper") + ": a symbolic link leads outside the target\n");
  EXPECT_EQ(describe_tree(dir / "outside"), std::vector<std::string>{});
  EXPECT_EQ(describe_tree(dir / "dst/real"), (std::vector<std::string>{"d new/", "f new/.env 0600 NEW\n"}));
}

TEST(CopyEnvFile, LinkedSourceCopiesTheFileItLeadsTo) {
  TempDir dir;
  write_file(dir / "real/.env.shared", "SHARED=1\n", 0604);
  make_dirs(dir / "src");
  make_symlink("../real/.env.shared", dir / "src/.env");
  const Outcome outcome = copy_all({{dir / "src/.env", dir / "dst/.env", ".env"}});
  EXPECT_EQ(outcome.out, "Copied .env\n");
  EXPECT_EQ(describe_tree(dir / "dst"), std::vector<std::string>{"f .env 0604 SHARED=1\n"});
}

TEST(CopyEnvFile, NonUtf8NameIsShownWithReplacementAndKeptOnDisk) {
  TempDir dir;
  const std::string name = ".env.\xff\xfe";
  write_file(dir / ("src/" + name), "B=1\n", 0644);
  const Outcome outcome = copy_all({{dir / ("src/" + name), dir / ("dst/x/" + name), "x/" + name}});
  EXPECT_EQ(outcome.out, "Copied x/.env.\uFFFD\uFFFD\n");
  EXPECT_EQ(outcome.summary, "copied 1, failed 0: [x/.env.\uFFFD\uFFFD]");
  EXPECT_EQ(describe_tree(dir / "dst"), (std::vector<std::string>{"d x/", "f x/" + name + " 0644 B=1\n"}));
}

TEST(CopyEnvFile, QuietPrintsNothingAndCountsTheSame) {
  TempDir dir;
  write_file(dir / "src/.env", "A=1\n");
  write_file(dir / "dst/blocked", "a file where a directory should be");
  const std::vector<Call> calls = {
      {dir / "src/.env", dir / "dst/.env", ".env"},
      {dir / "src/.env", dir / "dst/blocked/.env", "blocked/.env"},
      {dir / "src/missing.env", dir / "dst/missing.env", "missing.env"},
  };
  const Outcome loud = copy_all(calls, false);
  const Outcome quiet = copy_all(calls, true);
  EXPECT_EQ(loud.out,
            "Copied .env\n"
            "Failed to create directory " +
                dir / "dst/blocked" +
                ": File exists (os error 17)\n"
                "Failed to copy " +
                dir / "src/missing.env" + " to " + dir / "dst/missing.env" +
                ": No such file or directory (os error 2)\n");
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(loud.summary, "copied 1, failed 2: [.env]");
  EXPECT_EQ(quiet.summary, loud.summary);
}

TEST(CopyEnvFile, SameFileStaysIntactAndCountsAsCopied) {
  struct Case {
    std::string name;
    std::string destination;                                // under the temp dir
    std::function<void(const TempDir&)> make_destination;  // the same file as src/.env
  };
  const Case cases[] = {
      {"one path", "src/.env", [](const TempDir&) {}},
      {"link to the source", "dst/.env", [](const TempDir& d) { make_symlink("../src/.env", d / "dst/.env"); }},
      {"hard link", "dst/.env",
       [](const TempDir& d) { ASSERT_EQ(::link((d / "src/.env").c_str(), (d / "dst/.env").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "src/.env", "KEEP=1\n", 0640);
    make_dirs(dir / "dst");
    c.make_destination(dir);
    const std::string destination = dir / c.destination;
    const ino_t inode = inode_of(dir / "src/.env");
    const Outcome outcome = copy_all({{dir / "src/.env", destination, ".env"}});
    EXPECT_EQ(outcome.out, "Copied .env\n") << c.name;
    EXPECT_EQ(outcome.summary, "copied 1, failed 0: [.env]") << c.name;
    EXPECT_EQ(describe_tree(dir / "src"), std::vector<std::string>{"f .env 0640 KEEP=1\n"}) << c.name;
    // Not even replaced by an equal copy: the one file is left alone, hard links included.
    EXPECT_EQ(inode_of(dir / "src/.env"), inode) << c.name;
    EXPECT_EQ(inode_of(destination), inode) << c.name;
  }
}

TEST(CopyEnvFile, EachFailureHasItsLineAndCountsOnce) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;  // src/.env exists already; the target root is dst
    std::string source;                         // under the temp dir
    std::string destination;                    // under the temp dir
    std::string line;                           // with {} for the temp dir
    std::optional<std::vector<std::string>> dst_after = std::nullopt;  // describe_tree(dst); unchanged when absent
  };
  const std::string nonregular = "the source path is neither a regular file nor a symlink to a regular file";
  const Case cases[] = {
      {"file at the parent", [](const TempDir& d) { write_file(d / "dst/a", "x"); }, "src/.env", "dst/a/.env",
       "Failed to create directory {}/dst/a: File exists (os error 17)\n"},
      {"file at an ancestor", [](const TempDir& d) { write_file(d / "dst/a", "x"); }, "src/.env", "dst/a/b/.env",
       "Failed to create directory {}/dst/a/b: Not a directory (os error 20)\n"},
      {"dangling link at the parent", [](const TempDir& d) { make_symlink("nowhere", d / "dst/a"); }, "src/.env",
       "dst/a/.env", "Failed to create directory {}/dst/a: File exists (os error 17)\n"},
      {"missing source", [](const TempDir&) {}, "src/.env.gone", "dst/new/.env",
       "Failed to copy {}/src/.env.gone to {}/dst/new/.env: No such file or directory (os error 2)\n",
       // The directories are made before the source is opened, and they stay.
       std::vector<std::string>{"d new/"}},
      {"source is a directory", [](const TempDir& d) { make_dirs(d / "src/.env.d"); }, "src/.env.d", "dst/.env.d",
       "Failed to copy {}/src/.env.d to {}/dst/.env.d: " + nonregular + "\n"},
      {"source is a FIFO", [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "src/.env.fifo").c_str(), 0644), 0); },
       "src/.env.fifo", "dst/.env.fifo", "Failed to copy {}/src/.env.fifo to {}/dst/.env.fifo: " + nonregular + "\n"},
      {"destination is a directory", [](const TempDir& d) { write_file(d / "dst/.env/keep", "k"); }, "src/.env",
       "dst/.env", "Failed to copy {}/src/.env to {}/dst/.env: Is a directory (os error 21)\n"},
      {"destination links to a directory", [](const TempDir& d) { make_symlink(".", d / "dst/.env"); }, "src/.env",
       "dst/.env", "Failed to copy {}/src/.env to {}/dst/.env: Is a directory (os error 21)\n"},
      {"destination is a FIFO without reader",
       [](const TempDir& d) { ASSERT_EQ(::mkfifo((d / "dst/.env").c_str(), 0600), 0); }, "src/.env", "dst/.env",
       "Failed to copy {}/src/.env to {}/dst/.env: No such device or address (os error 6)\n"},
      {"destination is a link loop", [](const TempDir& d) { make_symlink(".env", d / "dst/.env"); }, "src/.env",
       "dst/.env", "Failed to copy {}/src/.env to {}/dst/.env: Too many levels of symbolic links (os error 40)\n"},
      {"dangling link into a missing directory", [](const TempDir& d) { make_symlink("no/such/.env", d / "dst/.env"); },
       "src/.env", "dst/.env", "Failed to copy {}/src/.env to {}/dst/.env: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "src/.env", "A=1\n");
    make_dirs(dir / "dst");
    c.setup(dir);
    const std::vector<std::string> before = describe_tree(dir / "dst");
    const Outcome outcome = copy_all({{dir / c.source, dir / c.destination, "rel"}});
    std::string line = c.line;
    for (std::size_t at; (at = line.find("{}")) != std::string::npos;) {
      line.replace(at, 2, dir.path());
    }
    EXPECT_EQ(outcome.out, line) << c.name;
    EXPECT_EQ(outcome.summary, "copied 0, failed 1:") << c.name;
    EXPECT_EQ(describe_tree(dir / "dst"), c.dst_after.value_or(before)) << c.name;
  }
}

TEST(CopyEnvFile, FifoDestinationsAreWrittenInPlaceWithTheirBits) {
  TempDir dir;
  write_file(dir / "src/.env", "PIPED=1\n", 0644);
  make_dirs(dir / "dst");
  ASSERT_EQ(::mkfifo((dir / "dst/.env").c_str(), 0600), 0);
  make_symlink("/dev/null", dir / "dst/.env.null");
  const mode_t null_mode = file_mode("/dev/null");
  const sys::Fd reader(::open((dir / "dst/.env").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader.valid());
  const Outcome outcome =
      copy_all({{dir / "src/.env", dir / "dst/.env", ".env"}, {dir / "src/.env", dir / "dst/.env.null", ".env.null"}});
  // A device is only ever reached through a link, and a link out of the target is not followed.
  EXPECT_EQ(outcome.out, "Copied .env\nFailed to copy " + (dir / "src/.env") + " to " + (dir / "dst/.env.null") +
                             ": a symbolic link leads outside the target\n");
  char buffer[64];
  const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "PIPED=1\n");
  EXPECT_EQ(file_mode(dir / "dst/.env"), 0600u);
  EXPECT_EQ(file_mode("/dev/null"), null_mode);
  EXPECT_EQ(describe_tree(dir / "dst"), (std::vector<std::string>{"? .env", "l .env.null -> /dev/null"}));
}

// A copy that fails part-way through (the file size limit) leaves the old destination whole, with
// its old bits and no temporary file beside it, and the run goes on with the next file.
TEST(CopyEnvFile, FailureMidFileLeavesTheOldDestinationWhole) {
  TempDir dir;
  write_file(dir / "src/big/.env", std::string(200000, 'x'), 0600);
  write_file(dir / "src/small/.env", "SMALL=1\n", 0644);
  write_file(dir / "dst/big/.env", "OLD=1\n", 0640);
  const auto outcome = copy_all_in_child(
      [] {
        const rlimit limit{100000, 100000};
        std::signal(SIGXFSZ, SIG_IGN);
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      {{dir / "src/big/.env", dir / "dst/big/.env", "big/.env"},
       {dir / "src/small/.env", dir / "dst/small/.env", "small/.env"}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, "Failed to copy " + dir / "src/big/.env" + " to " + dir / "dst/big/.env" +
                              ": File too large (os error 27)\nCopied small/.env\n");
  EXPECT_EQ(outcome->summary, "copied 1, failed 1: [small/.env]");
  EXPECT_EQ(describe_tree(dir / "dst"),
            (std::vector<std::string>{"d big/", "f big/.env 0640 OLD=1\n", "d small/", "f small/.env 0644 SMALL=1\n"}));
}

// A file mounted over the destination cannot be renamed over (EBUSY): it is written in place, and
// the file hidden under the mount is not touched.
TEST(CopyEnvFile, FileMountedOverTheDestinationIsWrittenInPlace) {
  TempDir dir;
  write_file(dir / "src/.env", "NEW=1\n", 0640);
  write_file(dir / "dst/.env", "UNDER=1\n", 0644);
  write_file(dir / "mounted/.env", "MOUNTED=1\n", 0644);
  const std::string mounted = dir / "mounted/.env";
  const std::string destination = dir / "dst/.env";
  const auto outcome = copy_all_in_child(
      [&] {
        // A private mount namespace of the child's own, so the mount never shows outside it.
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(mounted.c_str(), destination.c_str(), nullptr, MS_BIND, nullptr) == 0;
      },
      {{dir / "src/.env", destination, ".env"}});
  if (!outcome) {
    GTEST_SKIP() << "cannot bind-mount in a mount namespace of its own";
  }
  EXPECT_EQ(outcome->out, "Copied .env\n");
  EXPECT_EQ(outcome->summary, "copied 1, failed 0: [.env]");
  EXPECT_EQ(describe_tree(dir / "dst"), std::vector<std::string>{"f .env 0644 UNDER=1\n"});
  EXPECT_EQ(describe_tree(dir / "mounted"), std::vector<std::string>{"f .env 0640 NEW=1\n"});
}

class CopyAsNobody : public testing::Test {
protected:
  void SetUp() override {
    std::string why_not;
    workspace = test::nobody_can_enter(why_not);
    if (!workspace) GTEST_SKIP() << why_not;
    if (!copy_all_in_child(become_nobody, {})) GTEST_SKIP() << "cannot switch to uid 65534";
  }

  Outcome as_nobody(const std::vector<Call>& calls) {
    auto outcome = copy_all_in_child(become_nobody, calls);
    if (!outcome) {
      ADD_FAILURE() << "could not switch to uid 65534";
      return {};
    }
    return *outcome;
  }

  // Where uid 65534 can reach, which $TMPDIR (inside the checkout) may not be.
  std::unique_ptr<TempDir> workspace;
};

TEST_F(CopyAsNobody, DirectoryThatCannotBeCreated) {
  const TempDir& dir = *workspace;
  write_file(dir / "src/.env", "A=1\n", 0644);
  make_dirs(dir / "dst");  // root's, 0755
  const Outcome outcome = as_nobody({{dir / "src/.env", dir / "dst/app/.env", "app/.env"}});
  EXPECT_EQ(outcome.out, "Failed to create directory " + dir / "dst/app" + ": Permission denied (os error 13)\n");
  EXPECT_EQ(outcome.summary, "copied 0, failed 1:");
  EXPECT_EQ(describe_tree(dir / "dst"), std::vector<std::string>{});
}

TEST_F(CopyAsNobody, UnreadableSourceIsReportedAfterItsDirectoriesAreMade) {
  const TempDir& dir = *workspace;
  write_file(dir / "src/.env", "SECRET=1\n", 0600);  // root's
  make_dirs(dir / "dst");
  chown_to_nobody(dir / "dst");
  const Outcome outcome = as_nobody({{dir / "src/.env", dir / "dst/app/.env", "app/.env"}});
  EXPECT_EQ(outcome.out, "Failed to copy " + dir / "src/.env" + " to " + dir / "dst/app/.env" +
                             ": Permission denied (os error 13)\n");
  EXPECT_EQ(outcome.summary, "copied 0, failed 1:");
  EXPECT_EQ(describe_tree(dir / "dst"), std::vector<std::string>{"d app/"});
}

// A directory that takes no new file but holds a destination the user may write: the file is
// written in place, as before replacement existed; one the user may not write still fails.
TEST_F(CopyAsNobody, ClosedDirectoryWithWritableFileIsWrittenInPlace) {
  const TempDir& dir = *workspace;
  write_file(dir / "src/.env", "NEW=1\n", 0600);
  chown_to_nobody(dir / "src/.env");
  write_file(dir / "dst/.env", "old contents, longer\n", 0644);
  chown_to_nobody(dir / "dst/.env");
  write_file(dir / "dst/.env.root", "ROOT=1\n", 0644);  // root's
  const Outcome outcome =
      as_nobody({{dir / "src/.env", dir / "dst/.env", ".env"}, {dir / "src/.env", dir / "dst/.env.root", ".env.root"}});
  EXPECT_EQ(outcome.out, "Copied .env\nFailed to copy " + dir / "src/.env" + " to " + dir / "dst/.env.root" +
                             ": Permission denied (os error 13)\n");
  EXPECT_EQ(outcome.summary, "copied 1, failed 1: [.env]");
  EXPECT_EQ(describe_tree(dir / "dst"), (std::vector<std::string>{"f .env 0600 NEW=1\n", "f .env.root 0644 ROOT=1\n"}));
}

// `depth` nested directories named `name`, below `root`, made through descriptors because the
// whole path is longer than PATH_MAX. Returns the path.
std::string make_deep_directories(const std::string& root, int depth, const std::string& name) {
  sys::Fd current(::open(root.c_str(), O_PATH | O_DIRECTORY));
  std::string path = root;
  for (int i = 0; i < depth; ++i) {
    EXPECT_EQ(::mkdirat(current.get(), name.c_str(), 0755), 0);
    current.reset(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY));
    path += "/" + name;
  }
  return path;
}

// Both paths longer than PATH_MAX, the destination's directories missing.
struct DeepCopy {
  std::string source;
  std::string destination;
  std::string relative;
};

DeepCopy make_deep_source(const TempDir& dir) {
  make_dirs(dir / "src");
  make_dirs(dir / "dst");
  const std::string source = make_deep_directories(dir / "src", 300, std::string(20, 'd')) + "/.env";
  EXPECT_GT(source.size(), std::size_t{PATH_MAX});
  auto opened = sys::open_at_any_length(AT_FDCWD, source, O_WRONLY | O_CREAT, 0640);
  EXPECT_TRUE(opened);
  const sys::Fd out = opened ? std::move(*opened) : sys::Fd();
  EXPECT_EQ(::write(out.get(), "DEEP=1\n", 7), 7);
  const std::string relative = source.substr((dir / "src/").size());
  return {source, dir / "dst/" + relative, relative};
}

void expect_deep_copy(const DeepCopy& deep) {
  auto opened = sys::open_at_any_length(AT_FDCWD, deep.destination, O_RDONLY);
  ASSERT_TRUE(opened);
  const sys::Fd in = std::move(*opened);
  struct stat st {};
  ASSERT_EQ(::fstat(in.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  char buffer[16];
  const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(0, n))), "DEEP=1\n");
}

TEST(CopyEnvFile, PathsLongerThanPathMax) {
  TempDir dir;
  const DeepCopy deep = make_deep_source(dir);
  const Outcome outcome = copy_all({{deep.source, deep.destination, deep.relative}});
  EXPECT_EQ(outcome.out, "Copied " + deep.relative + "\n");
  expect_deep_copy(deep);
}

// The caller may hold many descriptors (discovery keeps a bounded set of directory handles, the
// source's directory among them), and the target root is held for the whole run: a copy needs at
// most three more at any moment (destination directory, source, new file), even for paths that must
// be opened piece by piece.
TEST(CopyEnvFile, NeedsAtMostThreeDescriptors) {
  TempDir dir;
  const DeepCopy deep = make_deep_source(dir);
  // A first copy here lets a sanitizer runtime cache its type checks, which otherwise need a pipe of
  // their own inside the limited child: the child then measures the copy alone.
  EXPECT_EQ(copy_all({{deep.source, dir / "warm-up/.env", ".env"}}).out, "Copied .env\n");
  const auto outcome = copy_all_in_child(
      [] {
        // One for the source's directory, which the caller holds, one for the target root, which
        // the Target holds for the run, and three for the copy.
        const rlimit limit{kSummaryFd + 1 + 1 + 1 + 3, kSummaryFd + 1 + 1 + 1 + 3};
        return ::close_range(kSummaryFd + 1, ~0u, 0) == 0 && ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
      },
      {{deep.source, deep.destination, deep.relative}});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, "Copied " + deep.relative + "\n");
  expect_deep_copy(deep);
}

}  // namespace
}  // namespace kestrin
