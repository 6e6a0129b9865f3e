#include "copy/temp_file.hpp"

#include "copy/file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <utility>

namespace kestrin {

namespace {

// How many fresh names are tried when the chosen one is taken, before giving up with EEXIST.
constexpr int kNameAttempts = 100;

// A generator for temporary names, seeded once per process. The names only need to differ: they
// are always created exclusively, so a clash costs another attempt, never a file.
std::uint64_t next_random() {
  static std::uint64_t state = [] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
      // No entropy yet (early boot): the clock and the process id still differ between runs.
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      seed = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    }
    return seed;
  }();
  // splitmix64
  std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// ".kestrin-tmp-" and 12 random letters and digits.
std::string temporary_name() {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = ".kestrin-tmp-";
  std::uint64_t bits = next_random();
  for (int i = 0; i < 12; ++i, bits /= alphabet.size()) {
    name += alphabet[bits % alphabet.size()];
  }
  return name;
}

// What a signal that ends the process must finish first while a temporary name exists: a name
// still being written is removed (it holds a copy of a secret), and a complete copy on its way to
// the destination's name is renamed there, so that a kill leaves either the old file or the new
// one and nothing else. Set only outside the handler, the state last, so the handler never sees
// half a name; nothing here allocates.
enum Pending : int { kNothing, kRemove, kRename };
volatile sig_atomic_t pending = kNothing;
int pending_dir = -1;
int pending_fd = -1;  // our file, to tell it from another one under the same name
char pending_name[64];
char pending_destination[PATH_MAX];

// The signals that end a process by default and that a user or a supervisor sends to stop it.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};

// Whether the pending name holds our file: a name that turned out to be taken by someone else is
// never touched.
bool pending_is_ours() {
  struct stat ours {};
  struct stat there {};
  return ::fstat(pending_fd, &ours) == 0 && ::fstatat(pending_dir, pending_name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         ours.st_dev == there.st_dev && ours.st_ino == there.st_ino;
}

extern "C" void finish_pending_and_reraise(int sig) {
  if (pending != kNothing && pending_is_ours()) {
    if (pending == kRemove) {
      ::unlinkat(pending_dir, pending_name, 0);
    } else {
      ::renameat(pending_dir, pending_name, pending_dir, pending_destination);
    }
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Installs the handler the first time a temporary name exists. A signal that was
// ignored when the run started (a run in the background, or under nohup) stays ignored.
void install_handler() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  struct sigaction action {};
  action.sa_handler = finish_pending_and_reraise;
  ::sigemptyset(&action.sa_mask);
  for (const int sig : kEndingSignals) {
    ::sigaddset(&action.sa_mask, sig);  // one handler at a time
  }
  for (const int sig : kEndingSignals) {
    struct sigaction old {};
    if (::sigaction(sig, &action, &old) == 0 && old.sa_handler == SIG_IGN) {
      ::sigaction(sig, &old, nullptr);
    }
  }
}

void set_pending(Pending what, int dir, int fd, const std::string& name, const std::string& destination = {}) {
  install_handler();
  pending = kNothing;
  pending_dir = dir;
  pending_fd = fd;
  std::snprintf(pending_name, sizeof pending_name, "%s", name.c_str());
  std::snprintf(pending_destination, sizeof pending_destination, "%s", destination.c_str());
  pending = what;
}

void clear_pending() { pending = kNothing; }

// Holds back the ending signals while it lives: one that arrives meanwhile is delivered when it goes.
class EndingSignalsHeld {
public:
  EndingSignalsHeld() {
    sigset_t ending;
    ::sigemptyset(&ending);
    for (const int sig : kEndingSignals) {
      ::sigaddset(&ending, sig);
    }
    ::sigprocmask(SIG_BLOCK, &ending, &old_);
  }
  ~EndingSignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
  sigset_t old_;
};

}  // namespace

std::expected<TempFile, int> TempFile::create(int dir, mode_t mode, mode_t umask) {
  const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return create_named(dir, mode, umask);
    }
    return std::unexpected(errno);
  }
  return with_mode(TempFile(dir, sys::Fd(fd), {}), mode, umask);
}

std::expected<TempFile, int> TempFile::create_named(int dir, mode_t mode, mode_t umask) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name();
    // The name exists from the moment the open succeeds, but is known to be ours only once it has
    // returned: an ending signal waits until it is marked for removal.
    const EndingSignalsHeld held;
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode & 07777);
    if (fd >= 0) {
      set_pending(kRemove, dir, fd, name);
      return with_mode(TempFile(dir, sys::Fd(fd), std::move(name)), mode, umask);
    }
    if (errno != EEXIST) {
      return std::unexpected(errno);
    }
  }
  return std::unexpected(EEXIST);
}

std::expected<TempFile, int> TempFile::with_mode(TempFile file, mode_t mode, mode_t umask) {
  // Created with the final bits as its mode, the file has them already unless the umask took some
  // away; setuid and setgid may be dropped at creation too. Then they are set before any byte.
  if ((mode & 07777 & umask) != 0 || (mode & (S_ISUID | S_ISGID)) != 0) {
    if (const int err = set_exact_mode(file.fd(), mode); err != 0) {
      return std::unexpected(err);  // destroying `file` removes its name
    }
  }
  return file;
}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(other.dir_), fd_(std::move(other.fd_)), name_(std::exchange(other.name_, {})) {}

TempFile::~TempFile() {
  if (!name_.empty()) {
    ::unlinkat(dir_, name_.c_str(), 0);
    clear_pending();
  }
}

int TempFile::link_as(const std::string& name) {
  if (::linkat(fd_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH) == 0) {
    return 0;
  }
  if (errno != ENOENT) {
    return errno;
  }
  // Older kernels let only privileged processes link by descriptor; /proc names the same file.
  const std::string by_proc = fmt::format("/proc/self/fd/{}", fd_.get());
  return ::linkat(AT_FDCWD, by_proc.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int TempFile::rename_over(const std::string& name) {
  set_pending(kRename, dir_, fd_.get(), name_, name);
  const int err = ::renameat(dir_, name_.c_str(), dir_, name.c_str()) == 0 ? 0 : errno;
  if (err != 0) {
    ::unlinkat(dir_, name_.c_str(), 0);
  }
  clear_pending();
  name_.clear();
  return err;
}

int TempFile::replace(const std::string& name, bool taken) {
  if (!name_.empty()) {
    return rename_over(name);
  }
  // A free name takes the finished file at once, so that no other name of it ever exists.
  if (const int err = taken ? EEXIST : link_as(name); err != EEXIST) {
    return err;
  }
  // A taken name needs a detour through a temporary name, since linkat cannot replace a name. A
  // signal that would end the process meanwhile finishes the rename first, so that Ctrl-C or a
  // plain kill cannot leave the complete copy behind under its temporary name; only SIGKILL can.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary = temporary_name();
    // Marked before the link, so that a signal arriving as it returns still finds it.
    set_pending(kRename, dir_, fd_.get(), temporary, name);
    const int err = link_as(temporary);
    if (err == 0) {
      name_ = std::move(temporary);
      return rename_over(name);
    }
    clear_pending();
    if (err != EEXIST) {
      return err;
    }
  }
  return EEXIST;
}

}  // namespace kestrin
