#include "locations/options_file.hpp"

#include "locations/strict_json.hpp"
#include "sys/fd.hpp"
#include "sys/open.hpp"
#include "sys/path.hpp"
#include "sys/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <utility>

namespace kestrin {

namespace {

constexpr std::string_view copy_locations_name = "copy_locations";

// The whole contents of the file at `path`, links followed; nothing when it is not a regular file or
// cannot be read. The type is looked at before anything is opened: the file comes with the
// repository, and a link in its place to a device would otherwise make us open that device, which
// alone can act (a pseudo-terminal allocated, a watchdog armed). A FIFO could stall the run, and a
// directory has no contents to give.
std::optional<std::string> read_regular_file(std::string_view path) {
  const auto at = sys::at_path(path);
  if (!at) {
    return std::nullopt;
  }
  const std::string name(at->name);
  struct stat st {};
  if (::fstatat(at->dir, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  // The name may be pointed elsewhere between the look and the open: the flags keep such an open as
  // mild as it can be (no controlling terminal taken, no wait for a FIFO's writer; regular files
  // ignore both), and what was opened is checked again.
  const int fd = ::openat(at->dir, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  const sys::Fd file(fd);
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n > 0) {
      contents.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return contents;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

// The value of `copy_locations`: null (the field stays absent) or an array of strings.
bool read_copy_locations(StrictJsonReader& reader, std::optional<std::vector<std::string>>& field) {
  if (reader.consume_literal("null")) {
    field.reset();
    return true;
  }
  std::vector<std::string> list;
  if (!reader.read_string_array(list)) {
    return false;
  }
  field = std::move(list);
  return true;
}

// The members of the top-level object, its "{" already consumed, up to and including its "}".
bool read_members(StrictJsonReader& reader, OptionsConfig& config) {
  if (reader.consume('}')) {
    return true;
  }
  // A second copy_locations is refused rather than letting either one silently win.
  bool seen = false;
  std::string name;
  do {
    name.clear();
    if (!reader.read_string(&name) || !reader.consume(':')) {
      return false;
    }
    if (name == copy_locations_name) {
      if (seen || !read_copy_locations(reader, config.copy_locations)) {
        return false;
      }
      seen = true;
    } else if (!reader.skip_value()) {
      return false;
    }
  } while (reader.consume(','));
  return reader.consume('}');
}

}  // namespace

std::optional<OptionsConfig> parse_options_json(std::string_view text) {
  if (!sys::is_valid_utf8(text)) {
    return std::nullopt;
  }
  StrictJsonReader reader(text);
  OptionsConfig config;
  if (reader.consume('{')) {
    if (!read_members(reader, config)) {
      return std::nullopt;
    }
  } else if (!reader.consume('[') || !read_copy_locations(reader, config.copy_locations) || !reader.consume(']')) {
    return std::nullopt;  // not an array holding exactly one value for the field
  }
  if (!reader.at_end()) {
    return std::nullopt;
  }
  return config;
}

std::optional<std::vector<std::string>> read_options_file(std::string_view repo_root) {
  const std::string path = sys::join_path(sys::join_path(repo_root, ".velmora"), "options.json");
  const std::optional<std::string> text = read_regular_file(path);
  if (!text) {
    return std::nullopt;
  }
  std::optional<OptionsConfig> config = parse_options_json(*text);
  if (!config) {
    return std::nullopt;
  }
  return std::move(config->copy_locations);
}

}  // namespace kestrin
