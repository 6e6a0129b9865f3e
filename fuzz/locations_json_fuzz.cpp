// Fuzz target for the `--locations-json` reader: the input is the JSON text.
//
// Checks: the product's reader and the plain reference reader agree on acceptance and, when they
// accept, on the decoded strings; every accepted string is valid UTF-8; the strings written back
// as JSON (raw and fully escaped) read back the same; resolve_locations uses the list exactly when
// it is accepted and not empty, ignoring --location values.

#include "fuzz_check.hpp"
#include "json_text.hpp"
#include "reference_json.hpp"

#include "locations/locations.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace kestrin;
using namespace kestrin::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<std::string>> parsed = parse_locations_json(text);
  const LocationsVerdict reference = reference_locations_json(text);

  FUZZ_CHECK(parsed.has_value() == (reference.verdict == Verdict::accepted));
  if (parsed) {
    FUZZ_CHECK(*parsed == reference.locations);
    for (const std::string& location : *parsed) {
      FUZZ_CHECK(reference_is_utf8(location));
    }
    FUZZ_CHECK(parse_locations_json(json_array(*parsed, NonAscii::raw)) == parsed);
    FUZZ_CHECK(parse_locations_json(json_array(*parsed, NonAscii::escaped)) == parsed);
  }

  const std::string json(text);
  const std::vector<std::string> resolved = resolve_locations(json, {"from-the-command-line"}, std::nullopt);
  const bool usable = parsed && !parsed->empty();
  FUZZ_CHECK(resolved == normalize_locations(usable ? *parsed : std::vector<std::string>{"/"}));
  return 0;
}
