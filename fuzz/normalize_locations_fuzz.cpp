// Fuzz target for normalize_locations: the input is the list of locations, separated by 0xFF
// bytes (which never occur in UTF-8), each made valid UTF-8 as the command line and the JSON
// readers guarantee.
//
// Checks: the result is never empty, holds "/" exactly once, holds no blank, untrimmed or
// duplicate entry, and equals a plain reference (trim, keep first occurrences, put "/" in front
// unless given); normalising again changes nothing.

#include "fuzz_check.hpp"
#include "reference_json.hpp"

#include "locations/locations.hpp"
#include "sys/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace kestrin;
using namespace kestrin::fuzz;

namespace {

std::u32string trimmed(std::u32string text) {
  while (!text.empty() && reference_is_space(text.front())) {
    text.erase(text.begin());
  }
  while (!text.empty() && reference_is_space(text.back())) {
    text.pop_back();
  }
  return text;
}

std::vector<std::string> reference_normalize(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& value : values) {
    const std::string entry = reference_encode(trimmed(reference_decode(value)));
    if (!entry.empty() && seen.insert(entry).second) {
      out.push_back(entry);
    }
  }
  if (!seen.contains("/")) {
    out.insert(out.begin(), "/");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(input.find('\xFF', start), input.size());
    values.push_back(sys::to_text(input.substr(start, end - start)));
    FUZZ_CHECK(reference_is_utf8(values.back()));
    if (end == input.size()) {
      break;
    }
    start = end + 1;
  }

  const std::vector<std::string> normalized = normalize_locations(values);
  FUZZ_CHECK(!normalized.empty());
  FUZZ_CHECK(std::ranges::count(normalized, "/") == 1);
  for (const std::string& entry : normalized) {
    const std::u32string code_points = reference_decode(entry);
    FUZZ_CHECK(!code_points.empty());
    FUZZ_CHECK(!reference_is_space(code_points.front()) && !reference_is_space(code_points.back()));
  }
  std::vector<std::string> sorted = normalized;
  std::ranges::sort(sorted);
  FUZZ_CHECK(std::ranges::adjacent_find(sorted) == sorted.end());
  FUZZ_CHECK(normalized == reference_normalize(values));
  FUZZ_CHECK(normalize_locations(normalized) == normalized);
  return 0;
}
