#include "sys/confined.hpp"

#include "sys/open.hpp"
#include "sys/path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace kestrin::sys {

namespace {

// Set once openat2 has been refused: ENOSYS before Linux 5.6, and ENOSYS or EPERM from seccomp
// filters (containers) that do not know the call. It is then never tried again.
bool openat2_refused = false;

Expected<Fd> openat2_beneath(int dir, const char* path) {
  open_how how{};
  how.flags = kDirectoryHandle;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
    if (fd >= 0 || errno != EAGAIN || attempt == 8) {
      return fd >= 0 ? Expected<Fd>(Fd(fd)) : last_error();
    }
  }
}

std::unexpected<Verdict> fail(int err) { return std::unexpected(Verdict::system(err)); }
std::unexpected<Verdict> leaves() { return std::unexpected(Verdict{Verdict::Kind::leaves_root, 0, {}}); }

// What making a path top-down fails with where something that is no directory stands at a name:
// `mkdir -p` says EEXIST at the last name and ENOTDIR at an earlier one.
int in_the_way(bool last) { return last ? EEXIST : ENOTDIR; }

}  // namespace

// How a walk treats what it meets on its way.
enum class Resolve {
  kernel,    // links and ".." resolved by the kernel: a path the user gave, outside any held root
  beneath,   // never leaving the start: a link is ELOOP, a ".." above the start leaves_root
  confined,  // never leaving the Confined root: links read and followed here, within it
};

// A name still to walk; `linked`: it comes from a link's text, and is never made.
struct Name {
  std::string text;
  bool linked;
};

// The one walk of directory names, one name at a time from a handle, so that depth and length never
// matter. Each name is opened as an O_PATH directory handle (with O_NOFOLLOW unless the kernel
// resolves links); with `create` a missing one is made, and below a directory this run made the
// next is made straight away (Dir::made).
class NameWalk {
public:
  NameWalk(Resolve resolve, int root, const Confined* confined, bool create, LinkBudget* links)
      : resolve_(resolve), root_(root), confined_(confined), create_(create), links_(links) {}

  // Puts `names` in front of the names still to walk.
  void add(std::span<const std::string_view> names, bool linked) {
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      todo_.push_front(Name{std::string(*name), linked});
      ups_ += *name == ".." ? 1 : 0;
    }
  }

  // Puts the names of a link's text found in `dir` in front: an absolute text starts from "/".
  Walked<void> add_text(Dir& dir, bool absolute, std::span<const std::string_view> names) {
    dir.made = false;
    if (absolute) {
      if (!confined_->canonical_) {
        return leaves();
      }
      dir = root_dir();
      outside_ = "/";
      above_ = *confined_->canonical_ != "/";
    }
    add(names, true);
    return {};
  }

  // Walks every name added from `dir`; `more_below`: the caller makes further names after these.
  Walked<void> run(Dir& dir, bool more_below = false) {
    while (!todo_.empty()) {
      Name name = std::move(todo_.front());
      todo_.pop_front();
      const bool up = name.text == "..";
      ups_ -= up ? 1 : 0;
      const auto step = above_                              ? outside(dir, name.text)
                        : up && resolve_ != Resolve::kernel ? climb(dir, name.linked)
                                                            : enter(dir, std::move(name), todo_.empty() && !more_below);
      if (!step) {
        return step;
      }
    }
    return above_ ? Walked<void>(leaves()) : Walked<void>();
  }

private:
  Dir root_dir() const { return Dir{root_, Fd(), "", {}, confined_ != nullptr && confined_->made_}; }

  // Above the root, where only a link's text goes, names are followed lexically (nothing there is
  // looked at) until they come back to the root's canonical path.
  Walked<void> outside(Dir& dir, const std::string& name) {
    outside_ = name == ".." ? std::string(split_last(outside_).parent) : join_path(outside_, name);
    if (outside_ == *confined_->canonical_) {
      above_ = false;
      dir = root_dir();
    }
    return {};
  }

  // A ".." and the ones right after it, climbed at once.
  Walked<void> climb(Dir& dir, bool linked) {
    std::size_t levels = 1;
    while (!todo_.empty() && todo_.front().text == ".." && todo_.front().linked == linked) {
      todo_.pop_front();
      --ups_;
      ++levels;
    }
    const std::size_t depth = dir.ids.size();
    if (levels <= depth) {
      return up_to(dir, depth - levels);
    }
    // Above the root only a link's text may go, and only to come back within the root's canonical
    // path; a name the caller gave is refused as RESOLVE_BENEATH refuses it.
    if (resolve_ != Resolve::confined || !linked || !confined_->canonical_) {
      return leaves();
    }
    dir = root_dir();
    outside_ = *confined_->canonical_;
    for (std::size_t level = depth; level < levels; ++level) {
      outside_ = std::string(split_last(outside_).parent);
    }
    above_ = outside_ != *confined_->canonical_;  // ".." of "/" is "/" itself
    return {};
  }

  // Takes `dir` up to its ancestor `depth` names below the root: by the handle's own "..", as long
  // as that is the directory recorded on the way down, else (moved since, or not recorded) from the
  // root by the names.
  Walked<void> up_to(Dir& dir, std::size_t depth) {
    dir.made = false;
    while (depth > 0 && dir.ids.size() > depth && dir.ids[dir.ids.size() - 2] != FileId{}) {
      auto parent = open_at(dir.fd, "..", kDirectoryHandle);
      struct stat st {};
      if (!parent || ::fstat(parent->get(), &st) != 0 || FileId::of(st) != dir.ids[dir.ids.size() - 2]) {
        break;
      }
      dir.fd = parent->get();
      dir.holder = std::move(*parent);
      dir.ids.pop_back();
      dir.path.resize(split_last(dir.path).parent.size());
    }
    if (dir.ids.size() == depth) {
      return {};
    }
    const std::string path = std::move(dir.path);
    const std::vector<std::string_view> names = path_components(path);
    dir = root_dir();
    dir.made = false;
    if (ups_ == 0 && depth > 0) {  // no ".." to come, so no identity to record: one lookup where it can be
      const std::string_view prefix(path.data(), static_cast<std::size_t>(names[depth - 1].end() - path.data()));
      auto reached = open_beneath(root_, prefix);
      if (!reached) {
        return fail(reached.error());
      }
      dir = Dir{reached->get(), std::move(*reached), std::string(prefix), std::vector<FileId>(depth)};
      return {};
    }
    for (std::size_t i = 0; i < depth; ++i) {
      note(dir);
      auto next = open_at(dir.fd, std::string(names[i]).c_str(), kDirectoryHandle | O_NOFOLLOW);
      if (!next) {
        return fail(next.error());
      }
      step_into(dir, names[i], std::move(*next), false);
    }
    return {};
  }

  // Records the identity of `dir`, which the walk leaves downwards, while a ".." still to come may
  // climb back to it. Where it cannot be had, such a climb looks the directory up from the root.
  void note(Dir& dir) const {
    struct stat st {};
    if (resolve_ != Resolve::kernel && ups_ > 0 && !dir.ids.empty() && dir.ids.back() == FileId{} &&
        ::fstat(dir.fd, &st) == 0) {
      dir.ids.back() = FileId::of(st);
    }
  }

  void step_into(Dir& dir, std::string_view name, Fd next, bool made) const {
    dir.fd = next.get();
    dir.holder = std::move(next);
    dir.made = made;
    if (resolve_ != Resolve::kernel) {  // a path the kernel resolves records nothing
      dir.path.append(dir.path.empty() ? "" : "/").append(name);
      dir.ids.emplace_back();
    }
  }

  // Enters the directory `name` in `dir`, making it when it is missing and may be made.
  Walked<void> enter(Dir& dir, Name name, bool last) {
    note(dir);
    const bool creatable = create_ && !name.linked;
    const int nofollow = resolve_ == Resolve::kernel ? 0 : O_NOFOLLOW;
    bool made = false;
    auto next = creatable && dir.made ? Expected<Fd>(std::unexpected(ENOENT))
                                      : open_at(dir.fd, name.text.c_str(), kDirectoryHandle | nofollow);
    if (!next && next.error() == ENOENT && creatable) {
      made = ::mkdirat(dir.fd, name.text.c_str(), 0777) == 0;
      if (!made && errno != EEXIST) {
        return fail(errno);
      }
      next = open_at(dir.fd, name.text.c_str(), kDirectoryHandle | nofollow);  // made here, or by a racing process
    }
    if (next) {
      step_into(dir, name.text, std::move(*next), made);
      return {};
    }
    if (resolve_ == Resolve::kernel) {
      // The kernel followed any link: what is left in the way is a file, a link to one, or a
      // dangling link, which the mkdir above found taken.
      return fail(next.error() == ENOENT && create_ ? EEXIST
                  : next.error() == ENOTDIR         ? in_the_way(last)
                                                    : next.error());
    }
    if (next.error() != ENOTDIR) {
      // Making the path, a link that leads to nothing stands where a directory should be.
      return fail(next.error() == ENOENT && name.linked && create_ ? EEXIST : next.error());
    }
    return not_a_directory(dir, std::move(name), last);
  }

  // `name` in `dir` could not be opened as a directory (ENOTDIR): a link to follow, a directory
  // again (another process swapped it back meanwhile), or what stands in the way.
  Walked<void> not_a_directory(Dir& dir, Name name, bool last) {
    struct stat st {};
    if (::fstatat(dir.fd, name.text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(errno);
    }
    const bool link = S_ISLNK(st.st_mode);
    if (!link && !S_ISDIR(st.st_mode)) {
      return fail(create_ ? in_the_way(last) : ENOTDIR);
    }
    // Either way the name costs a link's worth, which bounds a swapping loop too; a walk beneath a
    // start follows no link at all.
    if (links_ == nullptr || !links_->spend()) {
      return fail(ELOOP);
    }
    auto text = link ? read_link(dir.fd, name.text.c_str()) : Expected<std::string>(std::unexpected(EINVAL));
    if (!text && text.error() == EINVAL) {  // a directory, or no link any more: looked up again
      todo_.push_front(std::move(name));
      return {};
    }
    if (!text) {
      return fail(text.error());
    }
    return add_text(dir, text->starts_with('/'), path_components(*text));
  }

  Resolve resolve_;
  int root_;
  const Confined* confined_;
  bool create_;
  LinkBudget* links_;
  std::deque<Name> todo_;
  std::size_t ups_ = 0;  // the ".." among todo_
  // Set while a link's text has climbed above the root: the place reached, as an absolute path (see outside()).
  bool above_ = false;
  std::string outside_;
};

Expected<Fd> open_beneath(int dir, std::string_view path) {
  if (!openat2_refused) {
    auto fd = open_in_pieces(dir, path, openat2_beneath);
    if (fd || (fd.error() != ENOSYS && fd.error() != EPERM)) {
      return fd;
    }
    openat2_refused = true;
  }
  if (path.starts_with('/')) {
    return std::unexpected(EXDEV);  // an absolute path starts above any directory
  }
  Dir at{dir, Fd(), "", {}};
  NameWalk walk(Resolve::beneath, dir, nullptr, false, nullptr);
  walk.add(path_components(path), false);
  if (auto walked = walk.run(at); !walked) {
    return std::unexpected(walked.error().kind == Verdict::Kind::leaves_root ? EXDEV : walked.error().error);
  }
  if (!at.holder.valid()) {  // a path of no names: `dir` itself, reopened
    return open_at(dir, ".", kDirectoryHandle);
  }
  return std::move(at.holder);
}

Expected<std::string> read_link(int dir, const char* name) {
  std::string text(PATH_MAX, '\0');  // Linux keeps link texts shorter than PATH_MAX
  const ssize_t n = ::readlinkat(dir, name, text.data(), text.size());
  if (n < 0) {
    return last_error();
  }
  text.resize(static_cast<std::size_t>(n));
  return text;
}

Expected<Confined> Confined::open(std::string_view root, bool create, bool more_below) {
  const std::string_view path = root.empty() ? std::string_view(".") : root;
  // Nearly always the root is already there: one open.
  auto fd = open_at_any_length(AT_FDCWD, path, kDirectoryHandle);
  bool made = false;
  if (!fd && create) {
    auto start = open_at_any_length(AT_FDCWD, root.starts_with('/') ? "/" : ".", kDirectoryHandle);
    if (!start) {
      return std::unexpected(start.error());
    }
    Dir at{start->get(), std::move(*start), "", {}};
    NameWalk walk(Resolve::kernel, AT_FDCWD, nullptr, true, nullptr);
    walk.add(path_components(root), false);
    if (auto walked = walk.run(at, more_below); !walked) {
      return std::unexpected(walked.error().error);
    }
    made = at.made;
    fd = std::move(at.holder);
  }
  if (!fd) {
    return std::unexpected(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return last_error();
  }
  const FileId id = FileId::of(st);
  // The canonical path is trusted only when it names the very directory held: a path that another
  // process re-pointed meanwhile would make links be measured against the wrong place.
  std::optional<std::string> canonical = canonical_path(path);
  struct stat there {};
  if (canonical && (::stat(canonical->c_str(), &there) != 0 || FileId::of(there) != id)) {
    canonical.reset();
  }
  return Confined(std::move(*fd), id, std::move(canonical), made);
}

Expected<Dir> Confined::reach(std::span<const std::string_view> names) const {
  std::string path;
  for (const std::string_view name : names) {
    if (name == "..") {
      return std::unexpected(EINVAL);  // a Dir's names never hold one: descend() climbs it
    }
    path.append(path.empty() ? "" : "/").append(name);
  }
  if (path.empty()) {
    return root_dir();
  }
  auto fd = open_beneath(root_.get(), path);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  const int raw = fd->get();
  return Dir{raw, std::move(*fd), std::move(path), std::vector<FileId>(names.size()), made_};
}

Walked<void> Confined::descend(Dir& dir, std::span<const std::string_view> names, bool create,
                               LinkBudget& links) const {
  NameWalk walk(Resolve::confined, root_.get(), this, create, &links);
  walk.add(names, false);
  return walk.run(dir);
}

Walked<Place> Confined::place(const Dir& at, std::string_view name, LinkBudget& links) const {
  // The place's directory borrows `at`'s handle; its names and identities, needed only to follow a
  // link, are kept by `from`.
  Place place{Dir{at.fd, Fd(), "", {}}, std::string(name), std::nullopt};
  const Dir* from = &at;
  for (;;) {
    struct stat st {};
    if (::fstatat(place.dir.fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Walked<Place>(std::move(place)) : fail(errno);
    }
    if (!S_ISLNK(st.st_mode)) {
      place.existing = st;
      return place;
    }
    if (!links.spend()) {
      return fail(ELOOP);
    }
    const auto text = read_link(place.dir.fd, place.name.c_str());
    if (!text) {
      // EINVAL: no link there any more, another process having swapped it since the look.
      return std::unexpected(text.error() == EINVAL ? Verdict{Verdict::Kind::changed, 0, {}}
                                                    : Verdict::system(text.error()));
    }
    // The link's directories are walked; its last name ("." where it names a directory) is the
    // place's next name.
    std::vector<std::string_view> names = path_components(*text);
    std::string last = ".";
    if (!names.empty() && names.back() != ".." && !text->ends_with('/')) {
      last = names.back();
      names.pop_back();
    }
    Dir dir{place.dir.fd, Fd(), from->path, from->ids};
    NameWalk walk(Resolve::confined, root_.get(), this, false, &links);
    auto walked = walk.add_text(dir, text->starts_with('/'), names);
    if (walked) {
      walked = walk.run(dir);
    }
    if (!walked) {
      if (walked.error().kind == Verdict::Kind::leaves_root) {
        walked.error().outside = spelled_outside(*from, *text);
      }
      return std::unexpected(std::move(walked.error()));
    }
    if (dir.fd != place.dir.fd) {  // else the same directory, whose handle `place` owns
      place.dir = std::move(dir);
      from = &place.dir;
    }
    place.name = std::move(last);
  }
}

// From the root's canonical path and the names that led to `at`, directories all, which a ".."
// climbs as the kernel would; then the text's own names, after which a ".." is not spelled out,
// since such a name may be a link. A text that names a directory ("/" at its end) names no file.
std::string Confined::spelled_outside(const Dir& at, std::string_view text) const {
  if (!canonical_ || text.empty() || text.ends_with('/')) {
    return "";
  }
  std::string path = text.starts_with('/') ? "/" : at.path.empty() ? *canonical_ : join_path(*canonical_, at.path);
  std::size_t climbable = path.size();
  for (const std::string_view name : path_components(text)) {
    if (name != "..") {
      path = join_path(path, name);
    } else if (path.size() > climbable) {
      return "";
    } else {
      path = std::string(split_last(path).parent);
      climbable = path.size();
    }
  }
  return path;
}

Expected<Fd> open_no_follow(int dir, const char* name, int flags, struct stat& st) {
  auto file = open_at(dir, name, flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (file && ::fstat(file->get(), &st) != 0) {
    return last_error();
  }
  return file;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return FileId::of(a) == FileId::of(b) && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace kestrin::sys
