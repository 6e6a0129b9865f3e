#include "locations/options_file.hpp"

#include "locations/strict_json.hpp"
#include "sys/path.hpp"
#include "sys/small_file.hpp"
#include "sys/utf8.hpp"

#include <string>
#include <utility>

namespace kestrin {

namespace {

constexpr std::string_view copy_locations_name = "copy_locations";

// Larger than any list of locations a person writes; a bigger file is not an options file, and
// reading it whole would cost time and memory for nothing.
constexpr std::size_t kOptionsFileCap = std::size_t{1024} * 1024;

// The value of `copy_locations`: null (the field stays absent) or an array of strings.
bool read_copy_locations(StrictJsonReader& reader, std::optional<std::vector<std::string>>& field) {
  if (reader.consume_literal("null")) {
    field.reset();
    return true;
  }
  return reader.read_string_array(field.emplace());  // a failure rejects the whole text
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
  // An object, or an array holding exactly one value for the field.
  const bool accepted =
      reader.consume('{')
          ? read_members(reader, config)
          : reader.consume('[') && read_copy_locations(reader, config.copy_locations) && reader.consume(']');
  if (!accepted || !reader.at_end()) {
    return std::nullopt;
  }
  return config;
}

std::optional<std::vector<std::string>> read_options_file(std::string_view repo_root) {
  const std::string path = sys::join_path(sys::join_path(repo_root, ".velmora"), "options.json");
  // The file comes with the repository: anything but a regular file is never opened (a FIFO could
  // stall the run, a device act on being opened), and nothing past the cap is read.
  const auto text = sys::read_small_file(path, kOptionsFileCap);
  if (!text) {
    return std::nullopt;
  }
  std::optional<OptionsConfig> config = parse_options_json(*text);
  return config ? std::move(config->copy_locations) : std::nullopt;
}

}  // namespace kestrin
