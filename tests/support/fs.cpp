/*
 * Builds, reads, describes and removes the file trees that tests work on. Writing goes through
 * make_dirs, so a test can name a deep path straight away; reading back goes through one recursive
 * walk that turns a tree into text lines. Failed system calls mostly surface as std::runtime_error
 * carrying errno's text, while removal runs chmod and rm as child processes and ignores how they
 * end. A TempDir ties that removal to a scope, also when a test throws.
 */
#include "support/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kestrin::test {

namespace {

// The reason printed is whatever errno holds, so no other failing call may come between the error
// and this one.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// Walks depth first, sorting names within one directory, so a directory's line is followed at once
// by its contents. A directory "a" holding "z" beside a file "a-b" gives a/, a/z, a-b, although
// "-" sorts before "/" in a plain sort of whole paths.
void describe(const std::string& root, const std::string& relative, std::vector<std::string>& out) {
  const std::string dir = relative.empty() ? root : root + "/" + relative;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    out.push_back("! unreadable " + relative);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string full = root + "/" + rel;
    // lstat does not follow links, so a link to a directory gets an "l" line and is not descended
    // into; a link pointing upwards cannot make the walk endless.
    struct stat st {};
    ::lstat(full.c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISDIR(st.st_mode)) {
      out.push_back("d " + rel + "/");
      describe(root, rel, out);
    } else if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminating null, so the string is built from the returned length.
      char target[4096];
      const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      out.push_back("l " + rel + " -> " + std::string(target, n < 0 ? 0 : static_cast<std::size_t>(n)));
    } else if (S_ISREG(st.st_mode)) {
      // Contents go in unescaped: a README holding "readme\n" becomes "f README 0644 readme\n",
      // newline included.
      out.push_back("f " + rel + " " + mode + " " + read_file(full));
    } else {
      out.push_back("? " + rel);
    }
  }
}

// The words reach execvp without a shell, so spaces and quotes in a path need no escaping. Only
// stderr is silenced.
void run_quietly(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const auto& w : words) {
    argv.push_back(const_cast<char*>(w.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child leaves through exec or _exit; a plain exit would run the test process's own exit
    // handlers a second time.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

namespace {

// An empty TMPDIR counts as unset; otherwise the directory would be made directly under "/".
std::string temporary_parent() {
  const char* base = std::getenv("TMPDIR");
  return base != nullptr && *base != '\0' ? base : "/tmp";
}

}  // namespace

TempDir::TempDir() : TempDir(temporary_parent()) {}

TempDir::TempDir(const std::string& parent) {
  // mkdtemp replaces the six X's in this buffer, which then holds the real path.
  std::string pattern = parent + "/kestrin-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    fail("mkdtemp", pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() { remove_tree(path_); }

namespace {

// True when uid and gid 65534, with no other groups, can search `directory` and every directory on
// the way to it: asked of a child switched to that user.
bool nobody_enters(const std::string& directory) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Groups go first, then gid, then uid: after the uid is given up the process may no longer
    // change the other two. The real ids must change as well, because access() checks with those.
    // A child does this since the switch cannot be undone.
    const bool switched =
        ::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0;
    ::_exit(switched && ::access(directory.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::unique_ptr<TempDir> nobody_can_enter(std::string& why_not) {
  if (::geteuid() != 0) {
    why_not = "acting as uid 65534 needs root";
    return nullptr;
  }
  // With TMPDIR unset the list starts as /tmp, and the loop adds only /dev/shm and /var/tmp.
  std::vector<std::string> places{temporary_parent()};
  for (const char* place : {"/tmp", "/dev/shm", "/var/tmp"}) {
    if (std::find(places.begin(), places.end(), place) == places.end()) places.emplace_back(place);
  }
  std::string refused;
  for (const std::string& place : places) {
    std::string why = "uid 65534 cannot enter it";
    try {
      auto dir = std::make_unique<TempDir>(place);
      // mkdtemp makes the directory 0700, which would shut the other user out whatever the parents
      // allow. A candidate that fails is removed as `dir` leaves the try block.
      if (::chmod(dir->path().c_str(), 0755) == 0 && nobody_enters(dir->path())) return dir;
    } catch (const std::runtime_error& e) {
      why = e.what();
    }
    refused += (refused.empty() ? "" : "; ") + place + ": " + why;
  }
  why_not = "uid 65534 can enter none of the places for a test's files (" + refused + ")";
  return nullptr;
}

std::string TempDir::operator/(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void make_dirs(const std::string& path, mode_t mode) {
  // Starting at 1 skips a leading slash, which would give an empty prefix. "/a/b" makes "/a" at
  // position 2 and "/a/b" at the end; directories already there keep their mode.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string prefix = path.substr(0, pos);
      if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
        fail("mkdir", prefix);
      }
    }
  }
}

void write_file(const std::string& path, std::string_view contents, mode_t mode) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    make_dirs(path.substr(0, slash));
  }
  // The mode given to open is cut by the umask and ignored for an existing file, so fchmod sets
  // the wanted one afterwards. That also allows a read-only mode, as the descriptor is already
  // open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail("open", path);
  }
  if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
    ::close(fd);
    fail("write", path);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

void make_symlink(const std::string& target, const std::string& link) {
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    fail("symlink", link);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fail("read", path);
  }
  std::ostringstream contents;
  // An empty file sets only the stream's fail bit here, and the result is still "".
  contents << in.rdbuf();
  return contents.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat makes a dangling link count as existing, so remove_tree deletes it too.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    fail("stat", path);
  }
  return st.st_mode & 07777;
}

void remove_tree(const std::string& path) {
  if (!exists(path)) {
    return;
  }
  // rm(1) copes with trees deeper than PATH_MAX; chmod first so unreadable test directories go too.
  run_quietly({"chmod", "-R", "u+rwx", "--", path});
  run_quietly({"rm", "-rf", "--", path});
}

std::vector<std::string> describe_tree(const std::string& root) {
  std::vector<std::string> out;
  describe(root, "", out);
  return out;
}

std::vector<std::string> temporary_names(const std::string& root) {
  std::vector<std::string> found;
  for (const std::string& line : describe_tree(root)) {
    if (line.find(".kestrin-tmp-") != std::string::npos) found.push_back(line);
  }
  return found;
}

std::vector<std::string> listing(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string pattern(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::mt19937_64 rng(seed);
  // Each step takes 8 bytes from the generator and the last one only what is left: size 10 copies
  // 8, then 2. Equal seeds give equal bytes.
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return out;
}

}  // namespace kestrin::test
