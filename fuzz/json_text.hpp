// Writing a list of strings back as JSON, in the two spellings the fuzz targets read again.
#pragma once

#include "reference_json.hpp"

#include <string>
#include <vector>

namespace kestrin::fuzz {

// How characters outside ASCII are written: as they are, or as "\u" escapes (surrogate pairs
// above U+FFFF), which sends every one of them through the escape decoder.
enum class NonAscii { raw, escaped };

// "\u" and four hexadecimal digits, upper case, for a code unit below 0x10000.
inline void append_u_escape(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += "0123456789ABCDEF"[(unit >> shift) & 0xF];
  }
}

// `value` (valid UTF-8) as a JSON string.
inline std::string json_string(const std::string& value, NonAscii non_ascii) {
  std::string out = "\"";
  for (const char32_t cp : reference_decode(value)) {
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (cp < 0x80 || non_ascii == NonAscii::raw) {
      out += reference_encode(std::u32string(1, cp));
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out + "\"";
}

// `values` as a JSON array of strings.
inline std::string json_array(const std::vector<std::string>& values, NonAscii non_ascii) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i == 0 ? "" : ",") + json_string(values[i], non_ascii);
  }
  return out + "]";
}

}  // namespace kestrin::fuzz
