// What a run can be made to read, write and print by what arrives with a repository or on the
// command line: locations from every source stay below the roots and the target; links lead only
// where they are meant to; hostile options files fall back to the default; names and option values
// reach the output only in their text forms. Two behaviours that let a repository reach beyond the
// target are recorded here as they are, so that changing them is a deliberate step.
#include "support/fs.hpp"
#include "support/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestrin::test {
namespace {

using Lines = std::vector<std::string>;

// `text` split after each line feed, so that a line holding other control characters stays whole.
Lines lines(const std::string& text) { return split_lines(text); }

// `text` as a JSON string, the way a hostile options file would write it.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The three ways a location reaches a run.
enum class Channel { command_line, json_option, options_file };

const char* channel_name(Channel channel) {
  switch (channel) {
    case Channel::command_line: return "--location";
    case Channel::json_option: return "--locations-json";
    case Channel::options_file: return "options file";
  }
  return "";
}

// A source root (also the repository root) with a/.env and etc/.env, a sibling directory outside
// it with dotenv files of its own, and a target in another directory altogether.
struct Workspace {
  TempDir dir;
  TempDir target_dir;
  std::string src = dir / "src";
  std::string outside = dir / "outside";
  std::string dst = target_dir / "dst";

  Workspace() {
    write_file(src + "/a/.env", "A");
    write_file(src + "/etc/.env", "ETC");
    write_file(outside + "/.env", "OUTSIDE");
    write_file(outside + "/etc/.env", "OUTSIDE ETC");
  }

  // The arguments of a run given `location` through `channel`; the options file is written here,
  // only for that channel.
  std::vector<std::string> args_with(Channel channel, const std::string& location) const {
    std::vector<std::string> args = {"--source", src, "--target", dst};
    switch (channel) {
      case Channel::command_line: args.insert(args.end(), {"--location", location}); break;
      case Channel::json_option:
        args.insert(args.end(), {"--locations-json", "[" + json_string(location) + "]"});
        break;
      case Channel::options_file:
        write_file(src + "/.velmora/options.json", "{\"copy_locations\":[" + json_string(location) + "]}");
        args.insert(args.end(), {"--repo", src});
        break;
    }
    return args;
  }
};

// The run's lines with the whole-root pass's two copies, whose order is the file system's, sorted.
Lines with_root_pass_sorted(const std::string& out) {
  Lines all = lines(out);
  if (all.size() >= 3) std::sort(all.begin() + 1, all.begin() + 3);
  return all;
}

const Lines kRootPass = {"Copying .env files...", "Copied a/.env", "Copied etc/.env"};
const Lines kTargetTree = {"d a/", "f a/.env 0644 A", "d etc/", "f etc/.env 0644 ETC"};

// Every location that could lead out of the roots or the target, from every source: none is
// searched, nothing outside the target is written, and a leading "/" only means "below each root".
TEST(HostileLocations, StayBelowTheRootsAndTheTarget) {
  struct Case {
    std::string location;
    Lines lines;  // after the whole-root pass
  };
  const Case cases[] = {
      {"..", {"No .env files found for .."}},
      {"a/../..", {"No .env files found for a/../.."}},
      {"a/..", {"No .env files found for a/.."}},  // inside the root, but ".." is never followed
      {"../outside", {"No .env files found for ../outside"}},
      {"./../outside/.env", {"No .env files found for ./../outside/.env"}},
      {".//outside", {"No .env files found for .//outside"}},
      {"././/etc", {"No .env files found for ././/etc"}},
      {"/etc", {"Copied etc/.env"}},  // etc below the root, not the system's /etc
      {"//etc/", {"Copied etc/.env"}},
      {"/etc/.env", {"Copied etc/.env"}},
  };
  // Every run leaves the same target behind, so one workspace serves them all.
  const Workspace w;
  for (const Channel channel : {Channel::command_line, Channel::json_option, Channel::options_file}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(channel_name(channel)) + " " + c.location);
      const std::vector<std::string> args = w.args_with(channel, c.location);
      const Lines before = describe_tree(w.dir.path());
      const RunResult r = run({.args = args});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      Lines expected = kRootPass;
      expected.insert(expected.end(), c.lines.begin(), c.lines.end());
      const bool copied = c.lines[0].starts_with("Copied");
      expected.push_back(copied ? "Environment files copied (3)." : "Environment files copied (2).");
      EXPECT_EQ(with_root_pass_sorted(r.out), expected);
      EXPECT_EQ(describe_tree(w.dir.path()), before);
      Lines target_dir = {"d dst/"};
      for (const std::string& entry : kTargetTree)
        target_dir.push_back(entry.substr(0, 2) + "dst/" + entry.substr(2));
      EXPECT_EQ(describe_tree(w.target_dir.path()), target_dir);
    }
  }
}

// A NUL (only JSON can carry one) would cut a path short at the system call, turning "etc\0/../.."
// into "etc": such a location names nothing. Its not-found line shows the text with the NUL raw.
TEST(HostileLocations, NulNamesNothing) {
  const Workspace w;
  for (const Channel channel : {Channel::json_option, Channel::options_file}) {
    for (const std::string& location :
         {std::string("etc\0", 4), std::string("etc\0/../..", 10), std::string("\0../outside", 11)}) {
      SCOPED_TRACE(std::string(channel_name(channel)) + " " + json_string(location));
      const std::vector<std::string> args = w.args_with(channel, location);
      const Lines before = describe_tree(w.dir.path());
      const RunResult r = run({.args = args});
      EXPECT_EQ(r.status, 0);
      Lines expected = kRootPass;
      expected.push_back("No .env files found for " + location);
      expected.push_back("Environment files copied (2).");
      EXPECT_EQ(with_root_pass_sorted(r.out), expected);
      EXPECT_EQ(describe_tree(w.dir.path()), before);
      EXPECT_EQ(describe_tree(w.dst), kTargetTree);
    }
  }
}

// A location naming a link that the repository holds, to a directory or a file outside it: the
// location is searched through the link, like any link to a file the walk meets, so files the
// repository's owner linked are read. What is written stays below the target, in real directories.
TEST(HostileLocations, LinkedLocationIsReadThroughButWritesStayBelowTheTarget) {
  struct Case {
    std::string location;
    std::string line;
    Lines tree;  // below the target, after what the whole-root pass copied
  };
  const Case cases[] = {
      {"linked", "Copied linked/.env", {"d linked/", "f linked/.env 0644 OUTSIDE"}},
      {"linked/etc", "Copied linked/etc/.env", {"d linked/", "d linked/etc/", "f linked/etc/.env 0644 OUTSIDE ETC"}},
      {"file-link/.env", "Copied file-link/.env", {}},
  };
  for (const Channel channel : {Channel::command_line, Channel::json_option, Channel::options_file}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(channel_name(channel)) + " " + c.location);
      Workspace w;
      make_symlink(w.outside, w.src + "/linked");
      make_dirs(w.src + "/file-link");
      make_symlink(w.outside + "/.env", w.src + "/file-link/.env");
      const std::vector<std::string> args = w.args_with(channel, c.location);
      const Lines before = describe_tree(w.dir.path());
      const RunResult r = run({.args = args});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      // The whole-root pass copies the linked file too (a link to a file), in the file system's order.
      Lines out = lines(r.out);
      if (out.size() >= 4) std::sort(out.begin() + 1, out.begin() + 4);
      EXPECT_EQ(out, (Lines{"Copying .env files...", "Copied a/.env", "Copied etc/.env", "Copied file-link/.env",
                            c.line, "Environment files copied (4)."}));
      EXPECT_EQ(describe_tree(w.dir.path()), before);
      Lines tree = {
          "d a/", "f a/.env 0644 A", "d etc/", "f etc/.env 0644 ETC", "d file-link/", "f file-link/.env 0644 OUTSIDE"};
      tree.insert(tree.end(), c.tree.begin(), c.tree.end());
      EXPECT_EQ(describe_tree(w.dst), tree);
    }
  }
}

// Dotenv names that lead to something other than a regular file, or nowhere: devices that never
// end, a FIFO without a writer, a directory, a loop. Each is passed over in both modes, without
// reading it and without waiting; the run copies the one real file.
TEST(SourceLinks, OnlyRegularFilesAreRead) {
  TempDir dir;
  const std::string src = dir / "src";
  write_file(src + "/.env", "REAL=1\n");
  make_dirs(dir / "outside");
  ASSERT_EQ(::mkfifo((dir / "outside/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((src + "/.env.fifo").c_str(), 0644), 0);
  make_symlink("/dev/zero", src + "/.env.zero");
  make_symlink("/dev/urandom", src + "/.env.urandom");
  make_symlink(dir / "outside/fifo", src + "/.env.fifo-link");
  make_symlink(dir / "outside", src + "/.env.directory");
  make_symlink(".env.loop", src + "/.env.loop");
  const RunResult r = run({.args = {"--source", src, "--target", dir / "dst", "--location", "."}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Copying .env files...\nCopied .env\nCopied ./.env\nEnvironment files copied (2).\n");
  EXPECT_EQ(describe_tree(dir / "dst"), Lines{"f .env 0644 REAL=1\n"});
}

// Links in the target arrive with a checked-out branch. One that would lead a write out of the
// target (a linked destination file, or a linked directory on the way) makes that copy fail and
// leaves the place it names untouched; links that stay within the target are followed.
TEST(DestinationLinks, NeverLeadWritesOutOfTheTarget) {
  TempDir dir;
  const std::string src = dir / "src";
  const std::string dst = dir / "dst";
  write_file(src + "/.env", "FROM SOURCE\n", 0644);
  write_file(src + "/config/.env.local", "CONFIG\n", 0640);
  write_file(src + "/inner/.env.x", "INNER\n", 0600);
  write_file(dir / "victim/file", "PRECIOUS\n", 0600);
  make_dirs(dir / "victim-dir");
  make_dirs(dst + "/real");
  make_symlink(dir / "victim/file", dst + "/.env");
  make_symlink(dir / "victim-dir", dst + "/config");
  make_symlink("real", dst + "/inner");  // a link within the target keeps working
  const RunResult r = run({.args = {"--source", src, "--target", dst}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  Lines out = lines(r.out);
  std::sort(out.begin() + 1, out.end() - 2);
  EXPECT_EQ(out, (Lines{"Copying .env files...", "Copied inner/.env.x",
                        "Failed to copy " + src + "/.env to " + dst + "/.env: a symbolic link leads outside the target",
                        "Failed to create directory " + dst + "/config: a symbolic link leads outside the target",
                        "Environment files copied (1).", "Copy failures: 2"}));
  EXPECT_EQ(describe_tree(dst), (Lines{"l .env -> " + dir / "victim/file", "l config -> " + dir / "victim-dir",
                                       "l inner -> real", "d real/", "f real/.env.x 0600 INNER\n"}));
  EXPECT_EQ(describe_tree(dir / "victim"), Lines{"f file 0600 PRECIOUS\n"});
  EXPECT_EQ(describe_tree(dir / "victim-dir"), Lines{});
}

// File names arrive with a repository and may hold any byte but "/" and NUL. "Copied" shows the
// name raw, ill-formed UTF-8 as U+FFFD; the JSON summary escapes what JSON needs escaped and
// nothing else. The file on disk keeps its exact name.
TEST(NamesInOutput, ShownRawAndEscapedInJson) {
  struct Case {
    std::string name;   // below the source root
    std::string shown;  // in "Copied {}"
    std::string json;   // inside the JSON string
  };
  const Case cases[] = {
      {".env.a\nb", ".env.a\nb", ".env.a\\nb"},
      {"dir\nCopied fake/.env", "dir\nCopied fake/.env", "dir\\nCopied fake/.env"},
      {".env.\t", ".env.\t", ".env.\\t"},
      {".env.\x1b[31mred\x1b[0m", ".env.\x1b[31mred\x1b[0m", ".env.\\u001b[31mred\\u001b[0m"},
      {".env.\"quoted\"", ".env.\"quoted\"", ".env.\\\"quoted\\\""},
      {".env.back\\slash", ".env.back\\slash", ".env.back\\\\slash"},
      {".env.\r\b\f", ".env.\r\b\f", ".env.\\r\\b\\f"},
      {".env.\x01\x1f\x7f", ".env.\x01\x1f\x7f", ".env.\\u0001\\u001f\x7f"},
      {".env.\xff\xfe", ".env.\uFFFD\uFFFD", ".env.\uFFFD\uFFFD"},
      {".env.\xe2\x82", ".env.\uFFFD", ".env.\uFFFD"},                        // a cut-short sequence
      {".env.\xc0\xaf", ".env.\uFFFD\uFFFD", ".env.\uFFFD\uFFFD"},            // overlong
      {".env.\xed\xa0\x80", ".env.\uFFFD\uFFFD\uFFFD", ".env.\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {".env.\u00e9\u2028\U0001F600/", ".env.\u00e9\u2028\U0001F600", ".env.\u00e9\u2028\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    TempDir dir;
    std::string name = c.name;
    if (name.ends_with('/')) name += ".env";  // a directory of that name holding ".env"
    const std::string shown = c.name.ends_with('/') ? c.shown + "/.env" : c.shown;
    const std::string json = c.name.ends_with('/') ? c.json + "/.env" : c.json;
    write_file(dir / "src/" + name, "X=1\n", 0600);
    const RunResult r = run({.args = {"--source", dir / "src", "--target", dir / "dst", "--format", "json"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Copying .env files...\nCopied " + shown + "\n{\"copied\":1,\"failed\":0,\"files\":[\"" + json +
                         "\"]}\n");
    EXPECT_EQ(read_file(dir / "dst/" + name), "X=1\n");
  }
}

// Locations from a hostile options file reach the output raw: a line feed inside one starts what
// looks like another line, and escape sequences reach the terminal. Recorded as it behaves.
TEST(LocationsInOutput, NotFoundLinesShowTheTrimmedTextRaw) {
  TempDir dir;
  const std::string src = dir / "src";
  make_dirs(src);
  write_file(src + "/.velmora/options.json",
             R"({"copy_locations":[" x\nCopied /etc/passwd ","\u001b]0;title\u0007\u001b[2J","tab\there"]})");
  const RunResult r = run({.args = {"--source", src, "--target", dir / "dst", "--repo", src}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Copying .env files...\nNo .env files found in any root.\nNo .env files found for x\nCopied /etc/passwd\n"
            "No .env files found for \x1b]0;title\x07\x1b[2J\nNo .env files found for tab\there\n"
            "No environment files copied.\n");
}

// Options files that a repository could ship to break a run: nesting a million levels deep, a
// link to a device that never ends, a directory. Each falls back to the default location list.
TEST(HostileOptionsFiles, FallBackToTheDefault) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"deep top-level nesting", [](const std::string& path) { write_file(path, std::string(1000000, '[')); }},
      {"deep nesting inside the field",
       [](const std::string& path) {
         write_file(path, "{\"copy_locations\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}");
       }},
      {"link to /dev/zero", [](const std::string& path) { make_symlink("/dev/zero", path); }},
      {"link to /dev/urandom", [](const std::string& path) { make_symlink("/dev/urandom", path); }},
      {"directory", [](const std::string& path) { make_dirs(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string src = dir / "src";
    write_file(src + "/a/.env", "A");
    make_dirs(src + "/.velmora");
    c.make(src + "/.velmora/options.json");
    const RunResult r = run({.args = {"--source", src, "--target", dir / "dst", "--repo", src}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Copying .env files...\nCopied a/.env\nEnvironment files copied (1).\n");
  }
}

}  // namespace
}  // namespace kestrin::test
