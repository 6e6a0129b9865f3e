#include "copy/temp_file.hpp"

#include "copy/file_io.hpp"
#include "sys/signals.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <climits>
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
    // Without entropy yet (early boot), the clock and the process id still differ between runs.
    std::uint64_t seed =
        static_cast<std::uint64_t>(std::time(nullptr)) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
    [[maybe_unused]] const ssize_t got = ::getrandom(&seed, sizeof seed, GRND_NONBLOCK);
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
// one and nothing else.
//
// The protocol, for a handler that can interrupt any instruction of the code that sets it:
// - Three transitions, and no others: arm-remove (a name of ours exists and is being written),
//   arm-rename (a name of ours holds the complete copy), disarm (no name of ours exists). A name is
//   armed before it can exist or as the call that makes it returns (with the ending signals held),
//   and disarmed only once it is gone; between two armed states the record never passes through
//   "nothing".
// - A record is written whole into the slot the handler is not reading, and then published by one
//   store of `active` (a volatile sig_atomic_t), with signal fences on both sides so that the
//   compiler cannot move the slot's stores past it. The handler reads `active` once.
// - The handler acts only on a name that holds our file (same inode as our descriptor). Renaming
//   that fails (the destination became a directory, EBUSY, EPERM) falls back to removing the name.
// Nothing here allocates.
enum class Finish : int { remove, rename };
struct Pending {
  Finish finish;
  int dir;
  int fd;  // our file, to tell it from another one under the same name
  char name[64];
  char destination[NAME_MAX + 1];
};
Pending slots[2];
volatile sig_atomic_t active = -1;  // the slot in force, or -1 when no name of ours exists

// Whether the pending name holds our file: a name that turned out to be taken by someone else is
// never touched.
bool holds_our_file(const Pending& record) {
  struct stat ours {};
  struct stat there {};
  return ::fstat(record.fd, &ours) == 0 && ::fstatat(record.dir, record.name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         ours.st_dev == there.st_dev && ours.st_ino == there.st_ino;
}

extern "C" void finish_pending_and_reraise(int sig) {
  const int slot = active;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (slot >= 0) {
    const Pending& record = slots[slot];
    if (holds_our_file(record) &&
        (record.finish == Finish::remove || ::renameat(record.dir, record.name, record.dir, record.destination) != 0)) {
      ::unlinkat(record.dir, record.name, 0);
    }
  }
  sys::end_by(sig);
}

// Installs the handler the first time a temporary name exists (see sys::catch_ending_signals()).
void install_handler() {
  [[maybe_unused]] static const bool installed = (sys::catch_ending_signals(finish_pending_and_reraise), true);
}

// Arms the handler for the name `name` in `dir`, holding the file `fd`: on an ending signal it is
// removed, or renamed to `destination`.
void arm(Finish finish, int dir, int fd, const std::string& name, const std::string& destination = {}) {
  install_handler();
  const int slot = active == 0 ? 1 : 0;
  Pending& record = slots[slot];
  record.finish = finish;
  record.dir = dir;
  record.fd = fd;
  // The names here, a temporary name and a file name, always fit.
  std::snprintf(record.name, sizeof record.name, "%s", name.c_str());
  std::snprintf(record.destination, sizeof record.destination, "%s", destination.c_str());
  std::atomic_signal_fence(std::memory_order_seq_cst);
  active = slot;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// No name of ours exists any more.
void disarm() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  active = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Set once an unnamed file could not be given a name: linking by descriptor is refused (before Linux
// 6.10 it needs CAP_DAC_READ_SEARCH) and there is no /proc to link through (a minimal chroot, a
// sandbox). Every later file is then created with a name from the start.
bool unnamed_cannot_be_linked = false;

}  // namespace

sys::Expected<TempFile> TempFile::create(int dir, mode_t mode, mode_t umask, bool may_name) {
  const int fd = unnamed_cannot_be_linked ? -1 : ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 07777);
  if (fd < 0) {
    if (unnamed_cannot_be_linked || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      return may_name ? create_named(dir, mode, umask) : std::unexpected(EOPNOTSUPP);
    }
    return sys::last_error();
  }
  return with_mode(TempFile(dir, sys::Fd(fd), {}), mode, umask);
}

sys::Expected<TempFile> TempFile::create_named(int dir, mode_t mode, mode_t umask) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = temporary_name();
    // The name exists from the moment the open succeeds, but is known to be ours only once it has
    // returned: an ending signal waits until it is armed for removal.
    const sys::EndingSignalsHeld held;
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, mode & 07777);
    if (fd >= 0) {
      arm(Finish::remove, dir, fd, name);
      return with_mode(TempFile(dir, sys::Fd(fd), std::move(name)), mode, umask);
    }
    if (errno != EEXIST) {
      return sys::last_error();
    }
  }
  return std::unexpected(EEXIST);
}

sys::Expected<TempFile> TempFile::with_mode(TempFile file, mode_t mode, mode_t umask) {
  // Created with the final bits as its mode, the file has them already unless the umask took some
  // away; setuid and setgid may be dropped at creation too. Then they are set before any byte.
  if ((mode & 07777 & umask) != 0 || (mode & (S_ISUID | S_ISGID)) != 0) {
    if (auto set = set_exact_mode(file.fd(), mode); !set) {
      return std::unexpected(set.error());  // destroying `file` removes its name
    }
  }
  return file;
}

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(other.dir_), fd_(std::move(other.fd_)), name_(std::exchange(other.name_, {})) {}

TempFile::~TempFile() {
  if (!name_.empty()) {
    ::unlinkat(dir_, name_.c_str(), 0);
    disarm();
  }
}

sys::Expected<bool> TempFile::link_as(const std::string& name) {
  if (::linkat(fd_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH) == 0) {
    return true;
  }
  if (errno != ENOENT) {
    return sys::last_error();
  }
  // Older kernels let only privileged processes link by descriptor; /proc names the same file.
  const std::string by_proc = fmt::format("/proc/self/fd/{}", fd_.get());
  if (::linkat(AT_FDCWD, by_proc.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  if (errno == ENOENT && ::faccessat(AT_FDCWD, "/proc/self/fd", F_OK, 0) != 0) {
    unnamed_cannot_be_linked = true;
    return false;
  }
  return sys::last_error();
}

sys::Expected<void> TempFile::sync() {
  return sys::retried([&] { return ::fsync(fd_.get()); }) == 0 ? sys::Expected<void>() : sys::last_error();
}

sys::Expected<void> TempFile::rename_armed(const std::string& name) {
  arm(Finish::rename, dir_, fd_.get(), name_, name);
  const int err = ::renameat(dir_, name_.c_str(), dir_, name.c_str()) == 0 ? 0 : errno;
  if (err != 0) {
    ::unlinkat(dir_, name_.c_str(), 0);
  }
  disarm();
  name_.clear();
  return err == 0 ? sys::Expected<void>() : std::unexpected(err);
}

sys::Expected<void> TempFile::rename_over(const std::string& name, bool taken) {
  // Over a free name the file need not reach the disk first: there is no old file to lose. The
  // name may have been taken meanwhile all the same, which RENAME_NOREPLACE finds out; a file system
  // without it gets the sync, and replaces what may be there.
  if (!taken) {
    if (::renameat2(dir_, name_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) == 0) {
      name_.clear();
      disarm();
      return {};
    }
    if (errno != EINVAL) {
      return sys::last_error();  // EEXIST among them; destroying the file removes its name
    }
  }
  if (auto synced = sync(); !synced) {
    return synced;
  }
  return rename_armed(name);
}

sys::Expected<TempFile::Replaced> TempFile::replace(const std::string& name, bool taken) {
  if (!name_.empty()) {
    auto renamed = rename_over(name, taken);
    return renamed ? sys::Expected<Replaced>(Replaced::done) : std::unexpected(renamed.error());
  }
  if (!taken) {
    // A free name takes the finished file at once, so that no other name of it ever exists.
    auto linked = link_as(name);
    if (!linked) {
      return std::unexpected(linked.error());
    }
    return *linked ? Replaced::done : Replaced::write_again;
  }
  // A taken name needs a detour through a temporary name, since linkat cannot replace a name, and
  // the file must be on disk before it replaces another. A signal that would end the process
  // meanwhile finishes the rename first, so that Ctrl-C or a plain kill cannot leave the complete
  // copy behind under its temporary name; only SIGKILL can.
  if (auto synced = sync(); !synced) {
    return std::unexpected(synced.error());
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary = temporary_name();
    // Armed before the link, so that a signal arriving as it returns still finds it; before then the
    // name holds no file of ours and the handler leaves it alone.
    arm(Finish::rename, dir_, fd_.get(), temporary, name);
    auto linked = link_as(temporary);
    if (linked && *linked) {
      name_ = std::move(temporary);
      auto renamed = rename_armed(name);
      return renamed ? sys::Expected<Replaced>(Replaced::done) : std::unexpected(renamed.error());
    }
    disarm();
    if (linked) {
      return Replaced::write_again;
    }
    if (linked.error() != EEXIST) {
      return std::unexpected(linked.error());
    }
  }
  return std::unexpected(EEXIST);
}

}  // namespace kestrin
