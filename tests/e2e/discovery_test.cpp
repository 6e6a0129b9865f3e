// End-to-end discovery: which files a run copies from which root, and how it ends when a directory
// cannot be read. Lines within one directory come in the file system's listing order, so tests
// either keep one match per directory chain or compare the progress lines as a sorted set.
#include "support/fs.hpp"
#include "support/nobody_workspace.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrin::test {
namespace {

std::vector<std::string> lines(const std::string& text) { return split_lines(text); }

// Lines [begin, end) of `all`, sorted: for the lines whose order is the file system's.
std::vector<std::string> sorted(const std::vector<std::string>& all, std::size_t begin, std::size_t end) {
  std::vector<std::string> part(all.begin() + static_cast<std::ptrdiff_t>(std::min(begin, all.size())),
                                all.begin() + static_cast<std::ptrdiff_t>(std::min(end, all.size())));
  std::sort(part.begin(), part.end());
  return part;
}

// The progress lines between the banner and the last `tail` lines, sorted.
std::vector<std::string> sorted_middle(const std::string& out, std::size_t tail) {
  const std::vector<std::string> all = lines(out);
  if (all.size() < 1 + tail) return {"<too few lines>", out};
  return sorted(all, 1, all.size() - tail);
}

struct Workspace {
  TempDir dir;
  std::string src = dir / "src";
  std::string repo = dir / "repo";
  std::string dst = dir / "dst";

  Workspace() = default;
  explicit Workspace(const std::string& parent) : dir(parent) {}
};

TEST(Discovery, WholeRootSkipsGitWorktreesAndTargetButSearchesLookalikes) {
  Workspace w;
  write_file(w.src + "/.env", "top", 0600);
  write_file(w.src + "/.git/.env", "git");
  write_file(w.src + "/worktrees/.env", "wt");
  write_file(w.src + "/.github/.env.ci", "github", 0640);
  write_file(w.src + "/app/worktrees/.env.local", "nested-wt");
  write_file(w.src + "/app/.git", "gitdir: elsewhere");  // a linked worktree's .git file
  write_file(w.src + "/app/.envrc", "decoy");
  write_file(w.src + "/app/.env-local", "decoy");
  write_file(w.src + "/app/.env.d/.env", "inside a dir named like a dotenv file", 0604);
  write_file(w.src + "/app/.ENV", "decoy");
  write_file(w.src + "/inner-target/.env", "target's own");
  const RunResult r = run({.args = {"--source", w.src, "--target", w.src + "/inner-target"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(sorted_middle(r.out, 1),
            (std::vector<std::string>{"Copied .env", "Copied .github/.env.ci", "Copied app/.env.d/.env",
                                      "Copied app/worktrees/.env.local"}));
  EXPECT_TRUE(r.out.starts_with("Copying .env files...\n"));
  EXPECT_TRUE(r.out.ends_with("\nEnvironment files copied (4).\n")) << r.out;
  EXPECT_EQ(describe_tree(w.src + "/inner-target"), (std::vector<std::string>{
                                                        "f .env 0600 top",
                                                        "d .github/",
                                                        "f .github/.env.ci 0640 github",
                                                        "d app/",
                                                        "d app/.env.d/",
                                                        "f app/.env.d/.env 0604 inside a dir named like a dotenv file",
                                                        "d app/worktrees/",
                                                        "f app/worktrees/.env.local 0644 nested-wt",
                                                    }));
}

TEST(Discovery, SymbolicLinks) {
  Workspace w;
  write_file(w.dir / "outside/.env", "outside", 0640);
  write_file(w.dir / "outside/deeper/.env.deep", "never");
  make_dirs(w.src + "/a");
  make_symlink(w.dir / "outside/.env", w.src + "/a/.env");            // a link to a file is a match
  make_symlink(w.dir / "outside", w.src + "/linked-dir");             // never entered
  make_symlink(w.dir / "nothing-here", w.src + "/.env.dangling");     // passed over silently
  make_symlink(w.dir / "outside", w.src + "/.env.dir-link");          // a link to a directory
  const RunResult r = run({.args = {"--source", w.src, "--target", w.dst}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Copying .env files...\nCopied a/.env\nEnvironment files copied (1).\n");
  EXPECT_EQ(describe_tree(w.dst), (std::vector<std::string>{"d a/", "f a/.env 0640 outside"}));

  // Only a dangling link: nothing passes, so the not-found line is printed.
  Workspace only_dangling;
  make_dirs(only_dangling.src);
  make_symlink(only_dangling.dir / "none", only_dangling.src + "/.env");
  const RunResult d = run({.args = {"--source", only_dangling.src, "--target", only_dangling.dst}});
  EXPECT_EQ(d.out, "Copying .env files...\nNo .env files found in any root.\nNo environment files copied.\n");
  EXPECT_EQ(d.status, 0);
}

TEST(Discovery, SourceRootWinsOverRepositoryRootWithinALocation) {
  Workspace w;
  write_file(w.src + "/.env", "from source", 0600);
  write_file(w.repo + "/.env", "from repo");
  write_file(w.repo + "/only/.env.repo", "repo only", 0640);
  const RunResult r = run({.args = {"--source", w.src, "--target", w.dst, "--repo", w.repo}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Copying .env files...\nCopied .env\nCopied only/.env.repo\nEnvironment files copied (2).\n");
  EXPECT_EQ(describe_tree(w.dst),
            (std::vector<std::string>{"f .env 0600 from source", "d only/", "f only/.env.repo 0640 repo only"}));
}

TEST(Discovery, LocationModes) {
  Workspace w;
  write_file(w.src + "/config/.env", "c", 0600);
  write_file(w.src + "/config/sub/.env", "deeper");
  write_file(w.src + "/config/app.json", "{}");
  write_file(w.src + "/single/.env.local", "s");
  make_dirs(w.src + "/config/.env.d");
  const RunResult r = run({.args = {"--source", w.src, "--target", w.dst, "--format", "json", "--location", "config",
                                    "--location", " /single/.env.local ", "--location", "config/app.json", "--location",
                                    "missing", "--location", "./config/", "--location", "."}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 11u) << r.out;
  EXPECT_EQ(out[0], "Copying .env files...");
  // "/" comes first, in listing order; every later location copies its own matches again.
  EXPECT_EQ(sorted(out, 1, 4),
            (std::vector<std::string>{"Copied config/.env", "Copied config/sub/.env", "Copied single/.env.local"}));
  EXPECT_EQ(std::vector<std::string>(out.begin() + 4, out.end()),
            (std::vector<std::string>{"Copied config/.env",  // "config": one level, sub/ is not searched
                                      "Copied single/.env.local",  // a single file, trimmed and without "/"
                                      "No .env files found for config/app.json", "No .env files found for missing",
                                      "Copied config/.env",  // "./config/" gives the same relative path
                                      "No .env files found for .", out.back()}));
  EXPECT_TRUE(out.back().starts_with(R"({"copied":6,"failed":0,"files":[)")) << out.back();
  EXPECT_TRUE(out.back().ends_with(R"("config/.env","single/.env.local","config/.env"]})")) << out.back();
  EXPECT_EQ(describe_tree(w.dst),
            (std::vector<std::string>{"d config/", "f config/.env 0600 c", "d config/sub/",
                                      "f config/sub/.env 0644 deeper", "d single/", "f single/.env.local 0644 s"}));
}

TEST(Discovery, DotLocationListsTheTopLevelWithItsPrefix) {
  Workspace w;
  write_file(w.src + "/.env", "top");
  write_file(w.src + "/deep/.env", "deep");
  for (const std::string location : {".", "./", "//"}) {
    TempDir target;
    const RunResult r = run({.args = {"--source", w.src, "--target", target.path(), "--quiet", "--format", "json",
                                      "--location", location}});
    const std::string relative = location == "." ? "./.env" : ".env";
    // The whole-root pass copies both; the location copies the top-level file once more.
    EXPECT_TRUE(r.out.ends_with("\"" + relative + "\"]}\n")) << location << ": " << r.out;
    EXPECT_EQ(r.out.substr(0, 30), R"({"copied":3,"failed":0,"files")") << location;
  }
}

TEST(Discovery, NotFoundLinesFollowQuietNotFormat) {
  Workspace w;
  make_dirs(w.src);
  for (const auto& [format, quiet, expected] : std::vector<std::tuple<std::string, bool, std::string>>{
           {"text", false,
            "Copying .env files...\nNo .env files found in any root.\nNo .env files found for x\n"
            "No environment files copied.\n"},
           {"boolean", false,
            "Copying .env files...\nNo .env files found in any root.\nNo .env files found for x\n"
            "false\n"},
           {"text", true, ""},
           {"json", true, "{\"copied\":0,\"failed\":0,\"files\":[]}\n"},
       }) {
    std::vector<std::string> args{"--source", w.src, "--target", w.dst, "--format", format, "--location", "x"};
    if (quiet) args.push_back("--quiet");
    const RunResult r = run({.args = args});
    EXPECT_EQ(r.out, expected) << format << quiet;
    EXPECT_EQ(r.status, 0);
  }
}

TEST(Discovery, EscapingLocationsAreNotSearched) {
  Workspace w;
  write_file(w.src + "/.env", "src");
  write_file(w.dir / "sibling/.env", "must not be read");
  write_file(w.src + "/config/.env", "c");
  for (const std::string location : {"../sibling", ".//sibling", "config/../../sibling", "..", "./../sibling/.env"}) {
    TempDir target;
    const std::string dst = target / "dst";
    const RunResult r = run({.args = {"--source", w.src, "--target", dst, "--location", location}});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("No .env files found for " + location + "\nEnvironment files copied (2).\n"))
        << location << ": " << r.out;
    EXPECT_EQ(describe_tree(target.path()),
              (std::vector<std::string>{"d dst/", "f dst/.env 0644 src", "d dst/config/", "f dst/config/.env 0644 c"}))
        << location;
  }
  EXPECT_EQ(describe_tree(w.dir / "sibling"), std::vector<std::string>{"f .env 0644 must not be read"});

  // A NUL from a JSON escape would cut the path short at the system call: such a location names
  // nothing, rather than "config" (and a destination cut short in the same way).
  const RunResult nul = run({.args = {"--source", w.src, "--target", w.dir / "nul-dst", "--quiet", "--format", "json",
                                      "--locations-json", R"(["config\u0000/x"])"}});
  EXPECT_TRUE(nul.out.starts_with("{\"copied\":2,\"failed\":0,\"files\":[")) << nul.out;
  EXPECT_FALSE(exists(w.dir / "nul-dst/config/x")) << nul.out;
}

// Names whose bytes are not UTF-8 are shown with U+FFFD but copied under their exact bytes, in
// both modes; two names that only differ in such bytes are two files, and both are copied.
TEST(Discovery, NamesThatAreNotUtf8) {
  struct Case {
    std::vector<std::string> args;    // besides --source, --target and --format json
    std::string out;                  // after the banner
  };
  const Case cases[] = {
      {{},
       "Copied d/.env.\uFFFD\nCopied "
       "d/.env.\uFFFD\n{\"copied\":2,\"failed\":0,\"files\":[\"d/.env.\uFFFD\",\"d/.env.\uFFFD\"]}\n"},
      {{"--location", "d"},
       "Copied d/.env.\uFFFD\nCopied d/.env.\uFFFD\nCopied d/.env.\uFFFD\nCopied d/.env.\uFFFD\n"
       "{\"copied\":4,\"failed\":0,\"files\":[\"d/.env.\uFFFD\",\"d/.env.\uFFFD\",\"d/.env.\uFFFD\",\"d/"
       ".env.\uFFFD\"]}\n"},
  };
  for (const Case& c : cases) {
    Workspace w;
    write_file(w.src + "/d/.env.\xff", "ff", 0600);
    write_file(w.src + "/d/.env.\xfe", "fe", 0640);
    std::vector<std::string> args = {"--source", w.src, "--target", w.dst, "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run({.args = args});
    SCOPED_TRACE(c.args.empty() ? "whole root" : c.args.back());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Copying .env files...\n" + c.out);
    EXPECT_EQ(describe_tree(w.dst),
              (std::vector<std::string>{"d d/", "f d/.env.\xfe 0640 fe", "f d/.env.\xff 0600 ff"}));
  }
}

// Directory `levels` levels below `base` in a chain of directories named "d", opened step by step
// since the path is far longer than PATH_MAX; created on the way when `create` is set.
int open_chain(const std::string& base, int levels, bool create) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; level < levels && fd >= 0; ++level) {
    if (create) ::mkdirat(fd, "d", 0755);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

void write_at(int dir, const char* name, const std::string& contents) {
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
}

// `text` with each run of "d/" written as "d/*N", so that a failure message stays readable.
std::string collapse_chain(const std::string& text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t run = 0;
    while (text.compare(pos + 2 * run, 2, "d/") == 0)
      ++run;
    if (run > 1) {
      out += "d/*" + std::to_string(run) + "/";
      pos += 2 * run;
    } else {
      out += text[pos++];
    }
  }
  return out;
}

TEST(Discovery, ChainDeeperThanPathMaxWithFewDescriptors) {
  Workspace w;
  make_dirs(w.src);
  write_file(w.src + "/.env", "top");
  for (int level = 1000; level <= 5000; level += 1000) {
    const int dir = open_chain(w.src, level, true);
    ASSERT_GE(dir, 0);
    write_at(dir, level == 5000 ? ".env.bottom" : ".env.level", "level " + std::to_string(level));
    ::close(dir);
  }
  // Three standard streams, the walk's ten directory handles, the target root held for the run and
  // the copy's three.
  const RunResult r =
      run({.args = {"--source", w.src, "--target", w.dst, "--format", "json", "--quiet"}, .max_open_files = 17});
  EXPECT_EQ(collapse_chain(r.err), "");
  EXPECT_EQ(r.status, 0);
  std::string expected_files = "\".env\"";
  std::string relative;
  for (int level = 1; level <= 5000; ++level) {
    relative += relative.empty() ? "d" : "/d";
    if (level % 1000 == 0) expected_files += ",\"" + relative + (level == 5000 ? "/.env.bottom\"" : "/.env.level\"");
  }
  EXPECT_EQ(collapse_chain(r.out), collapse_chain("{\"copied\":6,\"failed\":0,\"files\":[" + expected_files + "]}\n"));
  for (int level = 1000; level <= 5000; level += 1000) {
    const int dir = open_chain(w.dst, level, false);
    ASSERT_GE(dir, 0) << level;
    const char* name = level == 5000 ? ".env.bottom" : ".env.level";
    const int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
    char buffer[64] = {};
    EXPECT_GT(::read(fd, buffer, sizeof buffer), 0);
    EXPECT_EQ(std::string(buffer), "level " + std::to_string(level));
    struct stat st {};
    ::fstat(fd, &st);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ::close(fd);
    ::close(dir);
  }
}

TEST(Discovery, UnreadableDirectoriesEndTheRun) {
  std::string why_not;
  const auto nobody = NobodyWorkspace::make(why_not);
  if (!nobody) GTEST_SKIP() << why_not;
  Workspace w(nobody->path());
  ::chmod(w.dir.path().c_str(), 0755);
  write_file(w.src + "/.env", "first", 0644);
  write_file(w.src + "/private/.env", "secret", 0644);
  write_file(w.src + "/.git/objects/x", "");
  make_dirs(w.dst, 0777);
  ::chmod(w.dst.c_str(), 0777);
  ::chmod((w.src + "/private").c_str(), 0);
  ::chmod((w.src + "/.git").c_str(), 0);  // excluded, so never opened: no error

  const RunResult whole = nobody->run({.args = {"--source", w.src, "--target", w.dst}});
  EXPECT_EQ(whole.status, 1);
  EXPECT_EQ(whole.err, "Error: Failed to read directory entry\n\nCaused by:\n    0: IO error for operation on " +
                           w.src +
                           "/private: Permission denied (os error 13)\n    1: Permission denied (os error 13)\n");
  // Whatever was copied before the failure stays; no summary follows.
  EXPECT_TRUE(whole.out.starts_with("Copying .env files...\n")) << whole.out;
  EXPECT_EQ(whole.out.find("Environment files"), std::string::npos) << whole.out;

  const RunResult location =
      nobody->run({.args = {"--source", w.src, "--target", w.dst, "--location", "private", "--location", "/"}});
  EXPECT_EQ(location.status, 1);
  EXPECT_EQ(location.err, "Error: Failed to read directory " + w.src +
                              "/private\n\nCaused by:\n    Permission denied (os error 13)\n");
}

TEST(Discovery, MissingRepositoryRootEndsTheRunAfterTheSourceWasCopied) {
  Workspace w;
  write_file(w.src + "/.env", "s");
  const RunResult r = run({.args = {"--source", w.src, "--target", w.dst, "--repo", w.dir / "gone"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Copying .env files...\nCopied .env\n");
  EXPECT_EQ(r.err, "Error: Failed to read directory entry\n\nCaused by:\n    0: IO error for operation on " +
                       (w.dir / "gone") +
                       ": No such file or directory (os error 2)\n"
                       "    1: No such file or directory (os error 2)\n");
  EXPECT_EQ(describe_tree(w.dst), std::vector<std::string>{"f .env 0644 s"});
}

}  // namespace
}  // namespace kestrin::test
