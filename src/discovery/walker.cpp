#include "discovery/walker.hpp"

#include "sys/confined.hpp"
#include "sys/error_text.hpp"
#include "sys/open.hpp"
#include "sys/path.hpp"
#include "sys/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kestrin {

namespace {

// Large enough that most directories are listed with one system call.
constexpr std::size_t kBufferSize = std::size_t{64} * 1024;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

Walker::Walker(std::string_view root, const sys::MountTable& mounts) : root_(root), mounts_(&mounts) {}

Walker::~Walker() = default;

char* Walker::take_buffer() {
  if (free_buffers_.empty()) {
    buffers_.push_back(std::make_unique_for_overwrite<char[]>(kBufferSize));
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
  root_name_ = sys::split_last(root_).name;
  entry_ = WalkEntry{root_name_.c_str(), entry_type_from_mode(st.st_mode), 0, st.st_ino};
  entry_dir_ = -1;
  descend_ = entry_.type == EntryType::directory || entry_.type == EntryType::symlink;
  return &entry_;
}

void Walker::spill(Frame& frame) {
  if (frame.reader) {
    DirEntry entry{};
    sys::Expected<bool> more;
    while ((more = frame.reader->next(entry)) && *more) {
      frame.entries.push_back({frame.names.size(), entry.type, entry.ino});
      frame.names.append(entry.name);
      frame.names += '\0';
    }
    frame.deferred_error = more ? 0 : more.error();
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

sys::Expected<int> Walker::frame_fd(std::size_t index) {
  Frame& frame = frames_[index];
  if (frame.reader) {
    return frame.reader->fd();
  }
  if (!frame.reopened.valid()) {
    make_room();
    auto fd = sys::open_beneath(root_dir_, below_root(index));
    if (!fd) {
      return std::unexpected(fd.error());
    }
    frame.reopened = std::move(*fd);
    ++open_count_;
    oldest_open_ = std::min(oldest_open_, index);
  }
  return frame.reopened.get();
}

std::string_view Walker::below_root(std::size_t index) const {
  return sys::strip_leading_separators(
      std::string_view(path_).substr(0, frames_[index].path_length).substr(root_.size()));
}

bool Walker::descend() {
  descend_ = false;
  const std::optional<bool> entry_exact = std::exchange(entry_exact_, std::nullopt);
  sys::Expected<sys::Fd> opened;
  if (entry_dir_ < 0) {
    opened = sys::open_at_any_length(AT_FDCWD, root_, O_RDONLY | O_DIRECTORY);
  } else {
    // Reopening the parent may itself need room; the parent, being the newest open directory, is
    // never the one make_room() closes.
    const std::size_t parent_index = static_cast<std::size_t>(entry_dir_);
    const auto parent = frame_fd(parent_index);
    // The directory's path goes after its parent's; its name, at the end, is NUL-terminated there.
    path_.resize(frames_[parent_index].path_length);
    if (!path_.ends_with('/')) {
      path_ += '/';
    }
    const std::size_t name_start = path_.size();
    path_ += entry_.name;
    if (!parent) {
      fail_at(std::string_view(path_).substr(0, frames_[parent_index].path_length), parent.error());
      return false;
    }
    make_room();
    opened = sys::open_at(*parent, path_.c_str() + name_start, kDirectoryFlags);
  }
  if (!opened) {
    // A root that is a link to something other than a directory is simply not listed.
    if (entry_dir_ < 0 && opened.error() == ENOTDIR) {
      return true;
    }
    fail_at(path_, opened.error());
    return false;
  }
  // Whether this listing shows stat's numbers: the root's mount is asked, and below it a directory
  // that was looked at (every one where the listing is not trusted, and each mount point); the
  // rest are on their parent's file system.
  bool exact = false;
  if (entry_dir_ < 0) {
    root_dir_ = opened->get();
    struct statx stx {};
    // The path by which the kernel reaches the handle, as the mount table names mount points.
    if (const auto path = sys::canonical_path("/proc/self/fd/" + std::to_string(root_dir_))) {
      mount_points_ = mounts_->points_below(*path);
      exact = ::statx(root_dir_, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) == 0 && mounts_->listings_exact(stx);
    } else {
      mounts_ = nullptr;
    }
  } else {
    exact = entry_exact.value_or(frames_[static_cast<std::size_t>(entry_dir_)].exact_numbers);
  }
  Frame& frame = frames_.emplace_back();
  frame.reader.emplace(std::move(*opened), take_buffer(), kBufferSize);
  frame.path_length = path_.size();
  frame.exact_numbers = exact;
  ++open_count_;
  return true;
}

sys::Expected<bool> Walker::next_in(Frame& frame, DirEntry& entry) {
  if (frame.reader) {
    return frame.reader->next(entry);
  }
  if (frame.next < frame.entries.size()) {
    const SpilledEntry& spilled = frame.entries[frame.next++];
    entry.name = frame.names.c_str() + spilled.offset;
    entry.type = spilled.type;
    entry.ino = spilled.ino;
    return true;
  }
  if (const int error = std::exchange(frame.deferred_error, 0); error != 0) {
    return std::unexpected(error);
  }
  return false;
}

const WalkEntry* Walker::next() {
  if (!started_) {
    return start();
  }
  if (descend_ && !descend()) {
    return nullptr;
  }
  entry_exact_.reset();
  while (!frames_.empty()) {
    const std::size_t index = frames_.size() - 1;
    Frame& frame = frames_.back();
    DirEntry entry{};
    const auto more = next_in(frame, entry);
    if (!more) {
      return fail(sys::system_error_text(more.error()), more.error());
    }
    if (!*more) {
      if (frame.reader) {
        give_back(frame.reader->buffer());
      }
      open_count_ -= frame.reader.has_value() || frame.reopened.valid();
      frames_.pop_back();
      oldest_open_ = std::min(oldest_open_, frames_.size());
      continue;
    }
    entry_ = WalkEntry{entry.name, entry.type, index + 1, entry.ino};
    entry_dir_ = static_cast<int>(index);
    // A mount point is listed under the number of the directory it covers.
    if (entry_.type == EntryType::unknown ||
        (entry_.type == EntryType::directory &&
         (!frame.exact_numbers ||
          (!mount_points_.empty() &&
           std::ranges::binary_search(mount_points_, sys::join_path(below_root(index), entry_.name)))))) {
      const auto dir = frame_fd(index);
      struct statx stx {};
      const bool looked = dir && ::statx(*dir, entry_.name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                                         STATX_TYPE | STATX_INO | STATX_MNT_ID, &stx) == 0;
      if (looked && (entry_.type == EntryType::unknown || S_ISDIR(stx.stx_mode))) {
        entry_.type = entry_type_from_mode(stx.stx_mode);
        entry_.ino = stx.stx_ino;
        entry_exact_ = mounts_ != nullptr && mounts_->listings_exact(stx);
      } else if (entry_.type == EntryType::unknown) {
        return fail_at(entry_path(), dir ? errno : dir.error());
      } else {
        // Only the number was asked for: a directory gone or replaced meanwhile keeps its listed
        // type and number, and fails, as where listings are trusted, when the walk tries to enter it.
        entry_exact_ = false;
      }
    }
    descend_ = entry_.type == EntryType::directory;
    return &entry_;
  }
  return nullptr;
}

std::string Walker::entry_path() const {
  return entry_dir_ < 0 ? root_
                        : sys::join_path(std::string_view(path_).substr(
                                             0, frames_[static_cast<std::size_t>(entry_dir_)].path_length),
                                         entry_.name);
}

std::string_view Walker::entry_directory() const {
  return entry_dir_ < 0 ? std::string_view() : below_root(static_cast<std::size_t>(entry_dir_));
}

sys::Expected<int> Walker::entry_directory_fd() {
  return entry_dir_ < 0 ? std::unexpected(ENOTDIR) : frame_fd(static_cast<std::size_t>(entry_dir_));
}

bool Walker::resolves_to_regular_file() {
  struct stat st {};
  if (entry_dir_ < 0) {
    auto at = sys::at_path(root_);
    return at && ::fstatat(at->dir, std::string(at->name).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
  }
  const auto dir = frame_fd(static_cast<std::size_t>(entry_dir_));
  return dir && ::fstatat(*dir, entry_.name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kestrin
