// limit: the least work that copying a worktree's dotenv files can take, as a yardstick for kestrin.
//
//   limit walk SOURCE [--prune REL]...          walk only: count the entries and the dotenv files
//   limit copy SOURCE TARGET [--prune REL]...   walk and copy every dotenv file into TARGET
//
// One thread, no path strings: every directory is opened with openat() from its parent's handle and
// listed with getdents64() into one 64 KiB buffer per depth, and every directory on the current path
// stays open (as many handles as the tree is deep, hence the raised descriptor limit). The job is
// kestrin's: the top-level .git and worktrees directories and the target are not entered, symbolic
// links are never followed into directories, and a file named ".env" or ".env.<anything>" that is a
// regular file, or a link to one, is copied to the same relative path with exactly its permission
// bits. Target directories are made only where a file lands, and each is made once. --prune leaves out
// the directory at the relative path REL as well: what kestrin finds in git's registry of worktrees,
// given here by name, as the least work can know it.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBufferSize = 64 * 1024 };

struct Level {
  char* buffer;      // getdents64 buffer of the directory open at this depth
  const char* name;  // that directory's name, pointing into the parent level's buffer
  int target;        // its counterpart in the target once made, else -1
};

static struct Level* levels;
static size_t level_count;
static int copying;
static mode_t dir_mode;                 // 0777 less the umask, as a plain mkdir would give
static char** target_names;             // the target's components below the source, when inside it
static size_t target_depth;             // how many; 0 when the target is not below the source
static int target_is_source;
static unsigned long long entries, matches, copied, failed;
enum { kMaxPruned = 16 };
static char** pruned_names[kMaxPruned];  // the components of each --prune path
static size_t pruned_depth[kMaxPruned];
static size_t pruned_count;

static void die(const char* what, const char* name) {
  fprintf(stderr, "limit: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

static struct Level* level(size_t depth) {
  if (depth >= level_count) {
    size_t count = level_count ? level_count * 2 : 64;
    while (count <= depth) count *= 2;
    levels = realloc(levels, count * sizeof *levels);
    if (!levels) die("out of memory", "");
    memset(levels + level_count, 0, (count - level_count) * sizeof *levels);
    level_count = count;
  }
  if (!levels[depth].buffer && !(levels[depth].buffer = malloc(kBufferSize))) die("out of memory", "");
  return &levels[depth];
}

static int is_env_file_name(const char* n) {
  return n[0] == '.' && n[1] == 'e' && n[2] == 'n' && n[3] == 'v' && (n[4] == '\0' || n[4] == '.');
}

// The target directory that mirrors the source directory at `depth`, made on first use.
static int target_dir(size_t depth) {
  struct Level* l = &levels[depth];
  if (l->target >= 0) return l->target;
  int parent = target_dir(depth - 1);
  if (mkdirat(parent, l->name, dir_mode) != 0 && errno != EEXIST) return -1;
  l->target = openat(parent, l->name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return l->target;
}

static int copy_bytes(int in, int out, off_t size) {
  off_t done = 0;
  while (done < size) {
    ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)(size - done), 0);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
      char buffer[kBufferSize];
      ssize_t r;
      while ((r = read(in, buffer, sizeof buffer)) > 0) {
        for (ssize_t w = 0; w < r;) {
          ssize_t k = write(out, buffer + w, (size_t)(r - w));
          if (k < 0) return -1;
          w += k;
        }
      }
      return r < 0 ? -1 : 0;
    }
    done += n;
  }
  return 0;
}

// Opens the destination for the source's bits `mode`. With the umask cleared, a new file is created
// with its final bits at once; only a file that was already there needs its bits set.
static int open_destination(int into, const char* name, mode_t mode) {
  int out = openat(into, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out >= 0 || errno != EEXIST) return out;
  out = openat(into, name, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out >= 0 && fchmod(out, mode) != 0) {
    close(out);
    return -1;
  }
  return out;
}

// Copies the regular file `name` (or the file a link named so leads to) of the directory `dir` at
// `depth` into its counterpart in the target.
static void copy_one(int dir, const char* name, size_t depth) {
  int in = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  int ok = in >= 0 && fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  int into = ok ? target_dir(depth) : -1;
  int out = into >= 0 ? open_destination(into, name, st.st_mode & 07777) : -1;
  ok = out >= 0 && copy_bytes(in, out, st.st_size) == 0;
  if (ok) {
    ++copied;
  } else {
    fprintf(stderr, "limit: cannot copy %s: %s\n", name, strerror(errno));
    ++failed;
  }
  if (out >= 0) close(out);
  if (in >= 0) close(in);
}

// Whether the directory `name` in the directory at `depth` is one that --prune names: its path is
// the names of the directories on the way (levels 1 to depth) and `name`.
static int is_pruned(const char* name, size_t depth) {
  for (size_t i = 0; i < pruned_count; ++i) {
    if (pruned_depth[i] != depth + 1 || strcmp(pruned_names[i][depth], name) != 0) continue;
    size_t d = 0;
    while (d < depth && strcmp(pruned_names[i][d], levels[d + 1].name) == 0) ++d;
    if (d == depth) return 1;
  }
  return 0;
}

// Walks the open directory `dir` at `depth`; `on_target_path` says whether its path so far equals
// the target's first components.
static void walk(int dir, size_t depth, int on_target_path) {
  char* buffer = level(depth)->buffer;
  for (;;) {
    long n = getdents64(dir, buffer, kBufferSize);
    if (n < 0) die("cannot list", depth ? levels[depth].name : ".");
    if (n == 0) return;
    for (long pos = 0; pos < n;) {
      struct dirent64* d = (struct dirent64*)(buffer + pos);
      pos += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      ++entries;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) die("cannot stat", name);
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
      }
      if (type == DT_DIR) {
        if (depth == 0 && (strcmp(name, ".git") == 0 || strcmp(name, "worktrees") == 0)) continue;
        if (target_is_source || (pruned_count && is_pruned(name, depth))) continue;
        int on = on_target_path && depth < target_depth && strcmp(name, target_names[depth]) == 0;
        if (on && depth + 1 == target_depth) continue;
        int child = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) die("cannot open", name);
        struct Level* l = level(depth + 1);
        l->name = name;
        l->target = -1;
        walk(child, depth + 1, on);
        close(child);
        if (levels[depth + 1].target >= 0) close(levels[depth + 1].target);
        continue;
      }
      if (!is_env_file_name(name) || (type != DT_REG && type != DT_LNK)) continue;
      if (type == DT_LNK) {
        struct stat st;
        if (fstatat(dir, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      }
      ++matches;
      if (copying) copy_one(dir, name, depth);
    }
  }
}

// Splits an absolute, lexically clean-enough path into its components ("." and empty names dropped).
static size_t components(char* path, char** out) {
  size_t count = 0;
  for (char* part = strtok(path, "/"); part; part = strtok(NULL, "/")) {
    if (strcmp(part, ".") != 0) out[count++] = part;
  }
  return count;
}

static char* absolute(const char* path) {
  if (path[0] == '/') return strdup(path);
  char* cwd = getcwd(NULL, 0);
  if (!cwd) die("cannot read the working directory", "");
  char* joined = malloc(strlen(cwd) + strlen(path) + 2);
  sprintf(joined, "%s/%s", cwd, path);
  free(cwd);
  return joined;
}

// Notes where the target lies below the source, so the walk can leave it out.
static void locate_target(const char* source, const char* target) {
  char* s = absolute(source);
  char* t = absolute(target);
  char** s_names = calloc(strlen(s) + 1, sizeof *s_names);
  target_names = calloc(strlen(t) + 1, sizeof *target_names);
  size_t s_count = components(s, s_names);
  size_t t_count = components(t, target_names);
  size_t common = 0;
  while (common < s_count && common < t_count && strcmp(s_names[common], target_names[common]) == 0) ++common;
  free(s_names);
  free(s);
  if (common < s_count) return;
  target_is_source = t_count == s_count;
  target_names += s_count;
  target_depth = t_count - s_count;
}

int main(int argc, char** argv) {
  copying = argc >= 4 && strcmp(argv[1], "copy") == 0;
  int options = copying ? 4 : 3;
  int usable = argc >= options && (copying || strcmp(argv[1], "walk") == 0) && (argc - options) % 2 == 0;
  for (int i = options; usable && i < argc; i += 2) {
    usable = strcmp(argv[i], "--prune") == 0 && pruned_count < kMaxPruned;
    if (usable) {
      char* path = strdup(argv[i + 1]);
      pruned_names[pruned_count] = calloc(strlen(path) + 1, sizeof(char*));
      pruned_depth[pruned_count] = components(path, pruned_names[pruned_count]);
      usable = pruned_depth[pruned_count++] > 0;
    }
  }
  if (!usable) {
    fprintf(stderr, "usage: limit walk SOURCE [--prune REL]... | limit copy SOURCE TARGET [--prune REL]...\n");
    return 2;
  }
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  int root = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) die("cannot open", argv[2]);
  level(0)->target = -1;
  if (copying) {
    dir_mode = 0777 & ~umask(0);
    locate_target(argv[2], argv[3]);
    if (mkdir(argv[3], dir_mode) != 0 && errno != EEXIST) die("cannot make", argv[3]);
    levels[0].target = open(argv[3], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (levels[0].target < 0) die("cannot open", argv[3]);
  }
  walk(root, 0, target_depth > 0);
  printf("entries %llu, dotenv files %llu, copied %llu, failed %llu\n", entries, matches, copied, failed);
  return failed ? 1 : 0;
}
