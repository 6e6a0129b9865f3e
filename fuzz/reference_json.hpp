// A second, deliberately plain reader for the two JSON inputs, to cross-check the product's reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::fuzz {

// Containers nested deeper than this are not followed: the reference reader recurses, and a
// fuzzer easily writes a few thousand "[" in a row.
inline constexpr int reference_depth_cap = 128;

// `too_deep`: the text nests deeper than the cap, so the reference has no verdict.
enum class Verdict { accepted, rejected, too_deep };

struct LocationsVerdict {
  Verdict verdict = Verdict::rejected;
  std::vector<std::string> locations;  // when accepted
};

struct OptionsVerdict {
  Verdict verdict = Verdict::rejected;
  std::optional<std::vector<std::string>> copy_locations;  // when accepted
};

// True when `bytes` is well-formed UTF-8, decided by decoding each sequence and checking its value.
bool reference_is_utf8(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool reference_is_space(char32_t cp);

// The code points of valid UTF-8 text.
std::u32string reference_decode(std::string_view utf8);

// The UTF-8 encoding of code points.
std::string reference_encode(std::u32string_view text);

// A `--locations-json` text: one array of strings and nothing else. Never `too_deep`: a nested
// container is wrong there however deep it goes.
LocationsVerdict reference_locations_json(std::string_view text);

// An options file's text: an object whose one `copy_locations` member, if any, is null or an array
// of strings, or an array holding exactly that value.
OptionsVerdict reference_options_json(std::string_view text);

}  // namespace kestrin::fuzz
