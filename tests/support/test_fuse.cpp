// kestrin_test_fuse: a read-only view of a directory through FUSE, with the misbehaviours tests need.
//
//   kestrin_test_fuse BACKING MOUNTPOINT [--lie-about-inodes] [--hold-reads NAME --notify FIFO --release FIFO]
//
// Mounts BACKING at MOUNTPOINT and returns once the mount is ready. The server stays behind, and
// unmounts and ends when the process that started it ends, or when the mount goes: start it from
// the shell command that makes a test's private mount namespace (test::MountNamespace::make), whose
// shell holds the namespace for the test's life, so that the mount and the server go with it. Every other process sees
// the files of BACKING as they are, but:
// - with --lie-about-inodes, directory listings show each entry under its inode number plus
//   1,000,000,000, while stat shows the number of the backing file itself, as some FUSE servers do;
// - with --hold-reads, every read of a file whose last name is NAME first writes the line "read" to
//   the FIFO --notify, then waits for one byte from the FIFO --release before it is answered: a
//   slow source whose pace the test sets. Those files are opened for direct I/O, so that each read
//   reaches the server.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr ino_t kListedOffset = 1'000'000'000;

struct Options {
  std::string backing;
  std::string mountpoint;
  bool lie_about_inodes = false;
  std::string hold_name;
  std::string notify;
  std::string release;
};

Options options;
int backing_fd = -1;

// The path FUSE gives ("/a/b", "/" for the top) relative to the backing directory.
std::string relative(const char* path) {
  std::string_view rest(path);
  while (rest.starts_with('/')) {
    rest.remove_prefix(1);
  }
  return rest.empty() ? std::string(".") : std::string(rest);
}

bool held(const char* path) {
  if (options.hold_name.empty()) {
    return false;
  }
  const std::string_view whole(path);
  const auto slash = whole.rfind('/');
  return whole.substr(slash == std::string_view::npos ? 0 : slash + 1) == options.hold_name;
}

void* init(fuse_conn_info* conn, fuse_config* config) {
  config->use_ino = 1;  // stat shows the backing file's own number; listings show what readdir gives
  config->readdir_ino = 0;
  conn->want &= ~FUSE_CAP_READDIRPLUS;  // listings come from readdir alone
  return nullptr;
}

int getattr(const char* path, struct stat* st, fuse_file_info*) {
  return ::fstatat(backing_fd, relative(path).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

int readlink(const char* path, char* buffer, size_t size) {
  const ssize_t n = ::readlinkat(backing_fd, relative(path).c_str(), buffer, size - 1);
  if (n < 0) {
    return -errno;
  }
  buffer[n] = '\0';
  return 0;
}

int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  const int fd = ::openat(backing_fd, relative(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino + (options.lie_about_inodes ? kListedOffset : 0);
    st.st_mode = DTTOIF(entry->d_type);
    if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) {
      break;
    }
  }
  ::closedir(dir);
  return 0;
}

int open(const char* path, fuse_file_info* info) {
  if ((info->flags & O_ACCMODE) != O_RDONLY) {
    return -EROFS;
  }
  const int fd = ::openat(backing_fd, relative(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  info->fh = static_cast<uint64_t>(fd);
  info->direct_io = held(path) ? 1 : 0;
  return 0;
}

// Tells the test that a held read has begun and waits for its go-ahead.
int wait_for_release() {
  const int notify = ::open(options.notify.c_str(), O_WRONLY | O_CLOEXEC);
  if (notify < 0) {
    return -EIO;
  }
  const bool told = ::write(notify, "read\n", 5) == 5;
  ::close(notify);
  const int release = ::open(options.release.c_str(), O_RDONLY | O_CLOEXEC);
  if (!told || release < 0) {
    if (release >= 0) {
      ::close(release);
    }
    return -EIO;
  }
  char byte = 0;
  const bool released = ::read(release, &byte, 1) == 1;
  ::close(release);
  return released ? 0 : -EIO;
}

int read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info) {
  if (held(path)) {
    if (const int waited = wait_for_release(); waited != 0) {
      return waited;
    }
  }
  const ssize_t n = ::pread(static_cast<int>(info->fh), buffer, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int release(const char*, fuse_file_info* info) {
  ::close(static_cast<int>(info->fh));
  return 0;
}

int statfs(const char* path, struct statvfs* st) {
  const int fd = ::openat(backing_fd, relative(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  const int done = ::fstatvfs(fd, st) == 0 ? 0 : -errno;
  ::close(fd);
  return done;
}

bool parse(int argc, char** argv) {
  std::vector<std::string> plain;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    const bool has_value = i + 1 < argc;
    if (word == "--lie-about-inodes") {
      options.lie_about_inodes = true;
    } else if (word == "--hold-reads" && has_value) {
      options.hold_name = argv[++i];
    } else if (word == "--notify" && has_value) {
      options.notify = argv[++i];
    } else if (word == "--release" && has_value) {
      options.release = argv[++i];
    } else if (word.starts_with("--")) {
      return false;
    } else {
      plain.emplace_back(word);
    }
  }
  if (plain.size() != 2 || (!options.hold_name.empty() && (options.notify.empty() || options.release.empty()))) {
    return false;
  }
  options.backing = plain[0];
  options.mountpoint = plain[1];
  return true;
}

// Unmounts and ends the server once `watched` has ended. Ending the process closes its /dev/fuse
// descriptor, which aborts the connection even where a file of the mount is still held open.
void unmount_when_gone(pid_t watched) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, watched, 0));
  if (pidfd < 0) {
    return;  // it is gone already, or the kernel cannot watch it: the mount ends with the namespace
  }
  pollfd gone{pidfd, POLLIN, 0};
  while (::poll(&gone, 1, -1) < 0 && errno == EINTR) {
  }
  ::umount2(options.mountpoint.c_str(), MNT_DETACH);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse(argc, argv)) {
    std::fprintf(stderr,
                 "usage: kestrin_test_fuse BACKING MOUNTPOINT [--lie-about-inodes] [--hold-reads NAME --notify FIFO "
                 "--release FIFO]\n");
    return 2;
  }
  backing_fd = ::open(options.backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing_fd < 0) {
    std::perror(options.backing.c_str());
    return 1;
  }
  const pid_t starter = ::getppid();

  fuse_operations operations{};
  operations.init = init;
  operations.getattr = getattr;
  operations.readlink = readlink;
  operations.readdir = readdir;
  operations.open = open;
  operations.read = read;
  operations.release = release;
  operations.statfs = statfs;

  std::vector<std::string> words = {"kestrin_test_fuse", "-o",
                                    "ro,allow_other,default_permissions,fsname=kestrin_test_fuse"};
  std::vector<char*> args;
  for (auto& word : words) {
    args.push_back(word.data());
  }
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
  fuse* fs = ::fuse_new(&fargs, &operations, sizeof operations, nullptr);
  if (fs == nullptr || ::fuse_mount(fs, options.mountpoint.c_str()) != 0) {
    std::fprintf(stderr, "kestrin_test_fuse: cannot mount %s\n", options.mountpoint.c_str());
    return 1;
  }
  // The mount is ready: the caller goes on while the server answers in the background.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child > 0) {
    ::_exit(0);  // the file system's objects are the server's now: nothing to free, or to call leaked
  }
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2 && null >= 0; ++fd) {
    ::dup2(null, fd);
  }
  std::thread(unmount_when_gone, starter).detach();
  const int status = ::fuse_loop_mt(fs, 0);
  ::fuse_unmount(fs);
  ::fuse_destroy(fs);
  return status == 0 ? 0 : 1;
}
