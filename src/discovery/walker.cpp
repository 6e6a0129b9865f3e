#include "discovery/walker.hpp"

#include "sys/error_text.hpp"
#include "sys/long_path.hpp"
#include "sys/utf8.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrin {

namespace {

// Large enough that most directories are listed with one system call.
constexpr std::size_t kBufferSize = 64 * 1024;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens `relative` below the directory `dir` without following any symbolic link on the way, so a
// directory swapped for a link while the walk was elsewhere cannot lead outside the root. Paths
// longer than PATH_MAX are opened in pieces. Returns the descriptor or -errno.
int open_beneath(int dir, std::string_view relative) {
  return sys::open_in_pieces(dir, relative, [](int base, const char* piece) {
    open_how how{};
    how.flags = kDirectoryFlags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    const int fd = static_cast<int>(::syscall(SYS_openat2, base, piece, &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) {
      return sys::open_at_any_length(base, piece, kDirectoryFlags);  // kernels before 5.6
    }
    return fd < 0 ? -errno : fd;
  });
}

std::string_view final_component(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) {
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

Walker::Walker(std::string_view root) : root_(root) {}

Walker::~Walker() = default;

char* Walker::take_buffer() {
  if (free_buffers_.empty()) {
    buffers_.push_back(std::make_unique<char[]>(kBufferSize));
    return buffers_.back().get();
  }
  char* buffer = free_buffers_.back();
  free_buffers_.pop_back();
  return buffer;
}

void Walker::give_back(char* buffer) { free_buffers_.push_back(buffer); }

const WalkEntry* Walker::fail(std::string message, int err) {
  error_ = WalkError{std::move(message), err};
  frames_.clear();
  open_count_ = 0;
  oldest_open_ = 0;
  return nullptr;
}

const WalkEntry* Walker::fail_at(std::string_view path, int err) {
  return fail("IO error for operation on " + sys::to_text(path) + ": " + sys::system_error_text(err), err);
}

const WalkEntry* Walker::start() {
  started_ = true;
  auto at = sys::at_path(root_);
  struct stat st {};
  if (!at || ::fstatat(at->dir, std::string(at->name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail_at(root_, at ? errno : at.error());
  }
  path_ = root_;
  entry_ = WalkEntry{path_, final_component(path_), entry_type_from_mode(st.st_mode), 0};
  entry_dir_ = -1;
  descend_ = entry_.type == EntryType::directory || entry_.type == EntryType::symlink;
  return &entry_;
}

void Walker::spill(Frame& frame) {
  if (frame.reader) {
    DirEntry entry;
    int status;
    while ((status = frame.reader->next(entry)) > 0) {
      frame.entries.push_back({frame.names.size(), entry.name.size(), entry.type});
      frame.names.append(entry.name);
    }
    frame.deferred_error = -status;
    give_back(frame.reader->buffer());
    frame.reader.reset();
  } else {
    frame.reopened.reset();
  }
  --open_count_;
}

void Walker::make_room() {
  if (open_count_ < kMaxOpenDirectories) {
    return;
  }
  // The root's handle (frame 0) stays: every reopen starts from it. Frames below oldest_open_ hold
  // no handle, so the search for the oldest open one starts there.
  for (std::size_t i = std::max<std::size_t>(oldest_open_, 1); i < frames_.size(); ++i) {
    if (frames_[i].reader || frames_[i].reopened.valid()) {
      spill(frames_[i]);
      oldest_open_ = i + 1;
      return;
    }
  }
}

int Walker::frame_fd(std::size_t index) {
  Frame& frame = frames_[index];
  if (frame.reader) {
    return frame.reader->fd();
  }
  if (!frame.reopened.valid()) {
    make_room();
    std::string_view relative = std::string_view(path_).substr(0, frame.path_length).substr(root_.size());
    while (relative.starts_with('/')) {
      relative.remove_prefix(1);
    }
    const int fd = open_beneath(frames_[0].reader->fd(), relative);
    if (fd < 0) {
      return fd;
    }
    frame.reopened.reset(fd);
    ++open_count_;
    oldest_open_ = std::min(oldest_open_, index);
  }
  return frame.reopened.get();
}

bool Walker::descend() {
  descend_ = false;
  int fd;
  if (entry_dir_ < 0) {
    fd = sys::open_at_any_length(AT_FDCWD, root_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    // Reopening the parent may itself need room; the parent, being the newest open directory, is
    // never the one make_room() closes.
    const std::size_t parent_index = static_cast<std::size_t>(entry_dir_);
    const int parent = frame_fd(parent_index);
    if (parent < 0) {
      fail_at(std::string_view(path_).substr(0, frames_[parent_index].path_length), -parent);
      return false;
    }
    make_room();
    // The name is the tail of path_, so it is NUL-terminated there.
    fd = ::openat(parent, path_.c_str() + (path_.size() - entry_.name.size()), kDirectoryFlags);
    if (fd < 0) {
      fd = -errno;
    }
  }
  if (fd < 0) {
    // A root that is a link to something other than a directory is simply not listed.
    if (entry_dir_ < 0 && fd == -ENOTDIR) {
      return true;
    }
    fail_at(path_, -fd);
    return false;
  }
  Frame& frame = frames_.emplace_back();
  frame.reader.emplace(sys::Fd(fd), take_buffer(), kBufferSize);
  frame.path_length = path_.size();
  ++open_count_;
  return true;
}

int Walker::next_in(Frame& frame, DirEntry& entry) {
  if (frame.reader) {
    return frame.reader->next(entry);
  }
  if (frame.next < frame.entries.size()) {
    const SpilledEntry& spilled = frame.entries[frame.next++];
    entry.name = std::string_view(frame.names).substr(spilled.offset, spilled.length);
    entry.type = spilled.type;
    return 1;
  }
  return -std::exchange(frame.deferred_error, 0);
}

const WalkEntry* Walker::next() {
  if (!started_) {
    return start();
  }
  if (descend_ && !descend()) {
    return nullptr;
  }
  while (!frames_.empty()) {
    const std::size_t index = frames_.size() - 1;
    Frame& frame = frames_.back();
    DirEntry entry;
    const int status = next_in(frame, entry);
    if (status < 0) {
      return fail(sys::system_error_text(-status), -status);
    }
    if (status == 0) {
      if (frame.reader) {
        give_back(frame.reader->buffer());
      }
      open_count_ -= frame.reader.has_value() || frame.reopened.valid();
      frames_.pop_back();
      oldest_open_ = std::min(oldest_open_, frames_.size());
      continue;
    }
    path_.resize(frame.path_length);
    if (!path_.ends_with('/')) {
      path_ += '/';
    }
    const std::size_t name_start = path_.size();
    path_ += entry.name;
    EntryType type = entry.type;
    if (type == EntryType::unknown) {
      const int dir = frame_fd(index);
      struct stat st {};
      const std::string name(entry.name);
      if (dir < 0 || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail_at(path_, dir < 0 ? -dir : errno);
      }
      type = entry_type_from_mode(st.st_mode);
    }
    entry_ = WalkEntry{path_, std::string_view(path_).substr(name_start), type, index + 1};
    entry_dir_ = static_cast<int>(index);
    descend_ = type == EntryType::directory;
    return &entry_;
  }
  return nullptr;
}

bool Walker::resolves_to_regular_file() {
  struct stat st {};
  if (entry_dir_ < 0) {
    auto at = sys::at_path(root_);
    return at && ::fstatat(at->dir, std::string(at->name).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
  }
  const int dir = frame_fd(static_cast<std::size_t>(entry_dir_));
  return dir >= 0 && ::fstatat(dir, std::string(entry_.name).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kestrin
