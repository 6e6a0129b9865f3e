// Test helpers for file trees: a self-removing temporary directory and small file operations.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::test {

// A fresh directory (mode 0700) under $TMPDIR (or /tmp), or under `parent`; removed with everything
// in it when destroyed.
class TempDir {
public:
  TempDir();
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `relative`.
  std::string operator/(std::string_view relative) const;

private:
  std::string path_;
};

// A fresh TempDir, root's and mode 0755, that uid and gid 65534 can enter, for tests that act as that
// user. The checkout, and with it the run's $TMPDIR, may sit below a directory only root may enter
// (root's home, a `mktemp -d` directory), so it is made below the first of $TMPDIR, /tmp, /dev/shm
// and /var/tmp that a child switched to that user is seen to enter (a probe, not a guess from the
// bits on the way). Nothing, with `why_not` set, when the tests do not run as root or the user can
// enter none of them.
std::unique_ptr<TempDir> nobody_can_enter(std::string& why_not);

// Creates `path` with `contents` and exactly `mode`, making missing parent directories (0755).
void write_file(const std::string& path, std::string_view contents, mode_t mode = 0644);
// Creates directory `path` and its missing parents.
void make_dirs(const std::string& path, mode_t mode = 0755);
void make_symlink(const std::string& target, const std::string& link);
std::string read_file(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds
mode_t file_mode(const std::string& path);  // permission bits, links followed
// `size` bytes that differ with every seed at nearly every offset, so that a file cut short or
// pieced together from two versions never equals either whole version.
std::string pattern(std::size_t size, std::uint64_t seed);
// The names in the directory `path` ("." and ".." left out) in the order the kernel lists them;
// none when it cannot be read.
std::vector<std::string> listing(const std::string& path);
// Removes `path` recursively, making directories writable first; missing paths are fine.
void remove_tree(const std::string& path);

// Every entry below `root`, sorted, one line each: "d name/", "f name 0644 <contents>" or
// "l name -> target". Lets a test compare a whole tree in one assertion.
std::vector<std::string> describe_tree(const std::string& root);

// The lines of describe_tree(`root`) that name a temporary file of the copy (".kestrin-tmp-...").
std::vector<std::string> temporary_names(const std::string& root);

}  // namespace kestrin::test
