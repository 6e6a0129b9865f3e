#include "copy/temp_file.hpp"

#include "copy/file_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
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

// ".kestrin-tmp-" and 12 random letters and digits. The randomness only makes a clash unlikely:
// the names are always created exclusively, so a clash costs another attempt, never a file.
std::string temporary_name() {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[12];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet (early boot): the clock and the process id still differ between attempts.
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    for (unsigned char& byte : bytes) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      byte = static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string name = ".kestrin-tmp-";
  for (const unsigned char byte : bytes) {
    name += alphabet[byte % alphabet.size()];
  }
  return name;
}

// The temporary name that exists right now, if any, for the signal handler below. Written only
// outside the handler, and the flag last, so the handler never sees half a name.
char pending_name[64];
int pending_dir = -1;
volatile sig_atomic_t pending = 0;

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// On an interrupt, removes the temporary name (which holds a copy of a secret) and then ends the
// process the way the signal would have. Only async-signal-safe calls.
extern "C" void remove_pending_and_reraise(int sig) {
  if (pending != 0) {
    ::unlinkat(pending_dir, pending_name, 0);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Installs the handler the first time a temporary name is about to exist, for each of the signals
// that is not ignored (a run started in the background or under nohup keeps ignoring it).
void clean_up_on_interrupt() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  for (const int sig : kCleanedSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      struct sigaction action {};
      action.sa_handler = remove_pending_and_reraise;
      ::sigemptyset(&action.sa_mask);
      ::sigaction(sig, &action, nullptr);
    }
  }
}

void name_pending(int dir, const std::string& name) {
  clean_up_on_interrupt();
  pending = 0;
  std::snprintf(pending_name, sizeof pending_name, "%s", name.c_str());
  pending_dir = dir;
  pending = 1;
}

void name_gone() { pending = 0; }

// Holds back every signal that can be held while it lives: one that arrives meanwhile is delivered
// when it goes. SIGKILL and SIGSTOP cannot be held.
class SignalsHeld {
public:
  SignalsHeld() {
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
  sigset_t old_;
};

}  // namespace

std::expected<TempFile, int> TempFile::create(int dir, mode_t mode) {
  const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return create_named(dir, mode);
    }
    return std::unexpected(errno);
  }
  return with_mode(TempFile(dir, sys::Fd(fd), {}), mode);
}

std::expected<TempFile, int> TempFile::create_named(int dir, mode_t mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name();
    name_pending(dir, name);
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
      name_gone();
    }
    if (fd >= 0) {
      return with_mode(TempFile(dir, sys::Fd(fd), std::move(name)), mode);
    }
    if (errno != EEXIST) {
      return std::unexpected(errno);
    }
  }
  return std::unexpected(EEXIST);
}

std::expected<TempFile, int> TempFile::with_mode(TempFile file, mode_t mode) {
  if (const int err = set_exact_mode(file.fd(), mode); err != 0) {
    return std::unexpected(err);  // destroying `file` removes its name
  }
  return file;
}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(other.dir_), fd_(std::move(other.fd_)), name_(std::exchange(other.name_, {})) {}

TempFile::~TempFile() {
  if (!name_.empty()) {
    ::unlinkat(dir_, name_.c_str(), 0);
    name_gone();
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

int TempFile::link_unnamed() {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name();
    name_pending(dir_, name);
    const int err = link_as(name);
    if (err == 0) {
      name_ = std::move(name);
      return 0;
    }
    name_gone();
    if (err != EEXIST) {
      return err;
    }
  }
  return EEXIST;
}

int TempFile::rename_over(const std::string& name) {
  const int err = ::renameat(dir_, name_.c_str(), dir_, name.c_str()) == 0 ? 0 : errno;
  if (err != 0) {
    ::unlinkat(dir_, name_.c_str(), 0);
  }
  name_gone();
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
  // A taken name needs a detour through a temporary name, since linkat cannot replace a name. For
  // those few system calls signals wait, so that Ctrl-C or a plain kill cannot leave the complete
  // copy behind under its temporary name; only SIGKILL still can.
  const SignalsHeld held;
  if (const int err = link_unnamed(); err != 0) {
    return err;
  }
  return rename_over(name);
}

}  // namespace kestrin
