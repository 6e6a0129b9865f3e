// End-to-end copy locations: which source decides the location list, and what a run then copies.
// The not-found lines tell the locations apart, so most cases need only one dotenv file.
#include "support/fs.hpp"
#include "support/nobody_workspace.hpp"
#include "support/process.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

namespace kestrin::test {
namespace {

using Lines = std::vector<std::string>;

Lines lines(const std::string& text) { return split_lines(text); }

// A source with one dotenv file, a repository root whose options file names "b", and one without.
struct Workspace {
  TempDir dir;
  std::string src = dir / "src";
  std::string repo = dir / "repo";
  std::string bare = dir / "bare";
  std::string dst = dir / "dst";

  explicit Workspace(mode_t options_mode = 0644) { lay(options_mode); }
  // In a directory below `parent`.
  Workspace(const std::string& parent, mode_t options_mode) : dir(parent) { lay(options_mode); }

private:
  void lay(mode_t options_mode) const {
    write_file(src + "/a/.env", "a");
    write_file(repo + "/.velmora/options.json", R"({"copy_locations":["b"]})", options_mode);
    make_dirs(bare);
  }
};

constexpr const char* banner = "Copying .env files...\n";
const std::string default_run = std::string(banner) + "Copied a/.env\nEnvironment files copied (1).\n";

TEST(Locations, TheFirstSourceThatAppliesDecides) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after --source and --target; "<repo>" and "<bare>" are replaced
    std::string out;
  };
  const Case cases[] = {
      {"options file",
       {"--repo", "<repo>"},
       std::string(banner) + "Copied a/.env\nNo .env files found for b\nEnvironment files copied (1).\n"},
      {"--location over the options file",
       {"--repo", "<repo>", "--location", "a"},
       std::string(banner) + "Copied a/.env\nCopied a/.env\nEnvironment files copied (2).\n"},
      {"--locations-json over --location and the options file",
       {"--repo", "<repo>", "--location", "a", "--locations-json", R"(["c"])"},
       std::string(banner) + "Copied a/.env\nNo .env files found for c\nEnvironment files copied (1).\n"},
      {"rejected --locations-json",
       {"--repo", "<repo>", "--location", "a", "--locations-json", R"(["a",])"},
       default_run},
      {"plain text as --locations-json", {"--repo", "<repo>", "--locations-json", "a"}, default_run},
      {"empty --locations-json", {"--repo", "<repo>", "--locations-json", ""}, default_run},
      {"empty JSON array", {"--repo", "<repo>", "--locations-json", "[]"}, default_run},
      {"JSON array of blanks", {"--repo", "<repo>", "--locations-json", R"(["", " "])"}, default_run},
      {"escapes decoded",
       {"--locations-json", R"(["x\u0020y"])"},
       std::string(banner) + "Copied a/.env\nNo .env files found for x y\nEnvironment files copied (1).\n"},
      {"root where given",
       {"--repo", "<repo>", "--location", "b", "--location", " / "},
       std::string(banner) + "No .env files found for b\nCopied a/.env\nEnvironment files copied (1).\n"},
      {"trimmed and de-duplicated",
       {"--location", "\u3000a\t", "--location", "a", "--location", "a/"},
       std::string(banner) + "Copied a/.env\nCopied a/.env\nCopied a/.env\nEnvironment files copied (3).\n"},
      {"blank --location", {"--repo", "<repo>", "--location", " "}, default_run},
      {"no repository root", {}, default_run},
      {"no options file", {"--repo", "<bare>"}, default_run},
  };
  for (const auto& c : cases) {
    Workspace w;
    RunOptions options{.args = {"--source", w.src, "--target", w.dst}};
    for (const std::string& arg : c.args) {
      options.args.push_back(arg == "<repo>" ? w.repo : arg == "<bare>" ? w.bare : arg);
    }
    const RunResult r = run(options);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(describe_tree(w.dst), (Lines{"d a/", "f a/.env 0644 a"})) << c.name;
  }
}

TEST(Locations, UnreadableOptionsFileChangesNothingAndPrintsNothing) {
  std::string why_not;
  const auto nobody = NobodyWorkspace::make(why_not);
  if (!nobody) GTEST_SKIP() << why_not;
  // The readable file shows that the run would have used it; the unreadable one is passed over.
  struct Case {
    mode_t mode;
    std::string out;
  };
  const Case cases[] = {
      {0644, std::string(banner) + "Copied a/.env\nNo .env files found for b\nEnvironment files copied (1).\n"},
      {0600, default_run},
  };
  for (const auto& c : cases) {
    Workspace w(nobody->path(), c.mode);
    ASSERT_EQ(::chmod(w.dir.path().c_str(), 0755), 0);
    make_dirs(w.dst);
    ASSERT_EQ(::chmod(w.dst.c_str(), 0777), 0);
    const RunResult r = nobody->run({.args = {"--source", w.src, "--target", w.dst, "--repo", w.repo}});
    EXPECT_EQ(r.out, c.out) << std::oct << c.mode;
    EXPECT_EQ(r.err, "") << std::oct << c.mode;
    EXPECT_EQ(r.status, 0) << std::oct << c.mode;
    EXPECT_EQ(describe_tree(w.dst), (Lines{"d a/", "f a/.env 0644 a"})) << std::oct << c.mode;
  }
}

TEST(Locations, OptionsFileLocationsCopyTheirOwnEntriesBesideTheWholeRoot) {
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  write_file(src + "/.velmora/options.json", R"({"copy_locations":["apps/web","packages/api"]})");
  write_file(src + "/.env", "root", 0600);
  write_file(src + "/apps/web/.env.local", "web", 0640);
  write_file(src + "/apps/web/nested/.env", "nested");  // below the location: whole root only
  write_file(src + "/apps/other/.env", "other");
  write_file(src + "/packages/api/.env", "api");
  write_file(src + "/packages/api/.envrc", "not a dotenv file");

  const RunResult r = run({.args = {"--source", src, "--target", dst, "--repo", src}});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The whole root comes first, in the file system's order; then each location, one level deep.
  Lines out = lines(r.out);
  ASSERT_EQ(out.size(), 9u) << r.out;
  std::sort(out.begin() + 1, out.begin() + 6);
  EXPECT_EQ(out, (Lines{
                     "Copying .env files...",
                     "Copied .env",
                     "Copied apps/other/.env",
                     "Copied apps/web/.env.local",
                     "Copied apps/web/nested/.env",
                     "Copied packages/api/.env",
                     "Copied apps/web/.env.local",
                     "Copied packages/api/.env",
                     "Environment files copied (7).",
                 }));
  EXPECT_TRUE(r.out.ends_with(".\n"));
  EXPECT_EQ(describe_tree(dst), (Lines{
                                    "f .env 0600 root",
                                    "d apps/",
                                    "d apps/other/",
                                    "f apps/other/.env 0644 other",
                                    "d apps/web/",
                                    "f apps/web/.env.local 0640 web",
                                    "d apps/web/nested/",
                                    "f apps/web/nested/.env 0644 nested",
                                    "d packages/",
                                    "d packages/api/",
                                    "f packages/api/.env 0644 api",
                                }));
}

// Runs kestrin from the workspace's source into its target with its repository root, under
// `strace -f -y -e trace=<calls>` writing to `trace`: each call on a line, each descriptor shown
// with the path of its file in angle brackets.
RunResult traced_run(const Workspace& w, const std::string& calls, const std::string& trace) {
  return run({.args = {"-f", "-y", "-e", "trace=" + calls, "-o", trace, kestrin_binary(), "--source", w.src, "--target",
                       w.dst, "--repo", w.repo},
              .env = traced_environment()},
             "/usr/bin/strace");
}

// The options file as strace -y shows a descriptor on it: by its real path, which the temporary
// directory's need not be.
std::string shown_options(const Workspace& w) {
  char real_repo[PATH_MAX];
  if (::realpath(w.repo.c_str(), real_repo) == nullptr) throw std::runtime_error("realpath " + w.repo);
  return "<" + std::string(real_repo) + "/.velmora/options.json>";
}

// A repository can commit its options file as a link to a device; opening a device can act by
// itself (a pseudo-terminal allocated, a watchdog armed), so the run must pass it over without
// opening it. strace shows every open of the run with the file each descriptor ended up on; the
// regular file case shows that the opens of the options file do appear in the trace.
TEST(Locations, OptionsFileLinkedToADeviceIsNeverOpened) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string out;
    bool options_opened;  // whether the trace must show the options file opened
  };
  const Case cases[] = {
      {"regular file", [](const std::string& path) { write_file(path, R"({"copy_locations":["b"]})"); },
       std::string(banner) + "Copied a/.env\nNo .env files found for b\nEnvironment files copied (1).\n", true},
      {"link to /dev/null", [](const std::string& path) { make_symlink("/dev/null", path); }, default_run, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    const std::string options = w.repo + "/.velmora/options.json";
    ASSERT_EQ(::unlink(options.c_str()), 0);
    c.make(options);
    const std::string trace = w.dir / "trace";
    const RunResult r = traced_run(w, "open,openat,openat2", trace);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Each line is one call: its path argument in quotes and, with -y, the file the returned
    // descriptor refers to in angle brackets.
    bool saw_options = false;
    for (const std::string& line : lines(read_file(trace))) {
      EXPECT_EQ(line.find("\"/dev/null\""), std::string::npos) << line;
      EXPECT_EQ(line.find("</dev/null>"), std::string::npos) << line;
      saw_options = saw_options || line.find(shown_options(w)) != std::string::npos;
    }
    EXPECT_EQ(saw_options, c.options_opened);
  }
}

// An options file over 1 MiB is not an options file: the run takes the default, silently, as for
// any other unusable one, and reads none of the file past its first MiB, however large it is (a
// sparse file costs nothing to make that size). The file of exactly 1 MiB shows where the cap is.
// strace shows every read with the file its descriptor is on, so the bytes read from the options
// file are counted exactly.
TEST(Locations, OptionsFileOverOneMebibyteIsTheDefaultAndIsNotReadPastIt) {
  if (const auto why = strace_unusable()) GTEST_SKIP() << *why;
  constexpr off_t kCap = 1024 * 1024;
  const std::string uses_b =
      std::string(banner) + "Copied a/.env\nNo .env files found for b\nEnvironment files copied (1).\n";
  struct Case {
    const char* name;
    off_t valid_json;  // the size of the file's leading part: the options, then blanks
    off_t size;        // the whole file's, the rest a hole
    std::string out;
    off_t bytes_read;  // from the options file, at most
  };
  const Case cases[] = {
      {"exactly 1 MiB", kCap, kCap, uses_b, kCap},
      {"one byte over", kCap + 1, kCap + 1, default_run, kCap},
      {"256 MiB, sparse", kCap + 1, 256 * kCap, default_run, kCap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w;
    const std::string options = w.repo + "/.velmora/options.json";
    std::string text = R"({"copy_locations":["b"]})";
    text.resize(static_cast<std::size_t>(c.valid_json), ' ');
    write_file(options, text);
    ASSERT_EQ(::truncate(options.c_str(), c.size), 0);
    const std::string trace = w.dir / "trace";
    const RunResult r = traced_run(w, "read,pread64,readv,preadv,preadv2,mmap", trace);
    const std::string shown = shown_options(w);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    off_t read_from_options = 0;
    for (const std::string& line : lines(read_file(trace))) {
      if (line.find(shown) == std::string::npos) continue;
      EXPECT_FALSE(line.starts_with("mmap") || line.find(" mmap(") != std::string::npos) << line;
      const std::size_t equals = line.rfind(" = ");
      ASSERT_NE(equals, std::string::npos) << line;
      read_from_options += std::atoll(line.c_str() + equals + 3);
    }
    EXPECT_LE(read_from_options, c.bytes_read);
  }
}

}  // namespace
}  // namespace kestrin::test
