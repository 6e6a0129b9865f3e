#include "reference_json.hpp"

#include <algorithm>
#include <array>

namespace kestrin::fuzz {

namespace {

// Decodes one UTF-8 sequence at `pos`: its code point, or nothing when it is ill-formed. Unlike
// the product's validator, which narrows the second byte's range, this decodes first and then
// rejects overlong forms, surrogates and values past U+10FFFF.
std::optional<char32_t> decode_one(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length;
  char32_t cp;
  char32_t smallest;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - pos < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      return std::nullopt;
    }
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += length;
  return cp;
}

// A parsed JSON value. Objects keep their members in order, duplicates included.
struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  std::string text;                 // a string's decoded contents
  std::vector<Value> items;         // an array's elements, or an object's member values
  std::vector<std::string> names;   // an object's member names, decoded, parallel to `items`
};

// Recursive descent over the RFC 8259 grammar, one function per rule.
class Parser {
public:
  explicit Parser(std::string_view text) : s_(text) {}

  // The whole text as one value with only JSON white space around it.
  std::optional<Value> document() {
    Value value;
    space();
    if (!parse_value(value, 1)) {
      return std::nullopt;
    }
    space();
    if (i_ != s_.size()) {
      return std::nullopt;
    }
    return value;
  }

  bool too_deep() const { return too_deep_; }

private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!at(c)) {
      return false;
    }
    ++i_;
    return true;
  }
  void space() {
    while (at(' ') || at('\t') || at('\n') || at('\r')) {
      ++i_;
    }
  }

  bool parse_value(Value& out, int depth) {
    if (i_ >= s_.size()) {
      return false;
    }
    switch (s_[i_]) {
      case '{': return parse_object(out, depth);
      case '[': return parse_array(out, depth);
      case '"': out.kind = Value::Kind::string; return parse_string(out.text);
      case 't': out.kind = Value::Kind::boolean; return parse_word("true");
      case 'f': out.kind = Value::Kind::boolean; return parse_word("false");
      case 'n': out.kind = Value::Kind::null; return parse_word("null");
      default: out.kind = Value::Kind::number; return parse_number();
    }
  }

  bool enter(int depth) {
    if (depth > reference_depth_cap) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  bool parse_object(Value& out, int depth) {
    if (!enter(depth)) {
      return false;
    }
    out.kind = Value::Kind::object;
    ++i_;
    space();
    if (eat('}')) {
      return true;
    }
    for (;;) {
      std::string name;
      Value member;
      space();
      if (!at('"') || !parse_string(name)) {
        return false;
      }
      space();
      if (!eat(':')) {
        return false;
      }
      space();
      if (!parse_value(member, depth + 1)) {
        return false;
      }
      out.names.push_back(std::move(name));
      out.items.push_back(std::move(member));
      space();
      if (eat('}')) {
        return true;
      }
      if (!eat(',')) {
        return false;
      }
    }
  }

  bool parse_array(Value& out, int depth) {
    if (!enter(depth)) {
      return false;
    }
    out.kind = Value::Kind::array;
    ++i_;
    space();
    if (eat(']')) {
      return true;
    }
    for (;;) {
      Value element;
      space();
      if (!parse_value(element, depth + 1)) {
        return false;
      }
      out.items.push_back(std::move(element));
      space();
      if (eat(']')) {
        return true;
      }
      if (!eat(',')) {
        return false;
      }
    }
  }

  bool parse_word(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) {
      return false;
    }
    i_ += word.size();
    return true;
  }

  // -? (0 | [1-9][0-9]*) (\.[0-9]+)? ([eE][+-]?[0-9]+)?
  bool parse_number() {
    const auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    const auto digits = [&] {
      if (!digit()) {
        return false;
      }
      while (digit()) {
        ++i_;
      }
      return true;
    };
    eat('-');
    if (eat('0')) {
      // Nothing more in the integer part.
    } else if (!digits()) {
      return false;
    }
    if (eat('.') && !digits()) {
      return false;
    }
    if (eat('e') || eat('E')) {
      if (!eat('+')) {
        eat('-');
      }
      if (!digits()) {
        return false;
      }
    }
    return true;
  }

  bool hex4(char32_t& out) {
    if (s_.size() - i_ < 4) {
      return false;
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      const std::string_view hex = "0123456789abcdef0123456789ABCDEF";
      const std::size_t at = hex.find(c);
      if (at == std::string_view::npos) {
        return false;
      }
      out = out * 16 + static_cast<char32_t>(at % 16);
    }
    return true;
  }

  // Decodes a string into code points first and encodes them at the end, so escapes and raw
  // characters meet in one place.
  bool parse_string(std::string& out) {
    ++i_;  // the opening quote
    std::u32string text;
    for (;;) {
      if (i_ >= s_.size()) {
        return false;
      }
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        out = reference_encode(text);
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      if (c != '\\') {
        const std::optional<char32_t> cp = decode_one(s_, i_);
        if (!cp) {
          return false;
        }
        text += *cp;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) {
        return false;
      }
      const char e = s_[i_++];
      static constexpr std::string_view simple_from = "\"\\/bfnrt";
      static constexpr std::u32string_view simple_to = U"\"\\/\b\f\n\r\t";
      if (const std::size_t k = simple_from.find(e); k != std::string_view::npos) {
        text += simple_to[k];
        continue;
      }
      if (e != 'u') {
        return false;
      }
      char32_t cp;
      if (!hex4(cp)) {
        return false;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return false;  // a trailing surrogate with nothing before it
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        char32_t low;
        if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
          return false;
        }
        cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
      }
      text += cp;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool too_deep_ = false;
};

// An array whose elements are all strings, as a list.
std::optional<std::vector<std::string>> string_list(const Value& value) {
  if (value.kind != Value::Kind::array) {
    return std::nullopt;
  }
  std::vector<std::string> list;
  for (const Value& element : value.items) {
    if (element.kind != Value::Kind::string) {
      return std::nullopt;
    }
    list.push_back(element.text);
  }
  return list;
}

// The value given for copy_locations: null (absent) or an array of strings.
OptionsVerdict copy_locations_value(const Value& value) {
  if (value.kind == Value::Kind::null) {
    return {Verdict::accepted, std::nullopt};
  }
  if (std::optional<std::vector<std::string>> list = string_list(value)) {
    return {Verdict::accepted, std::move(list)};
  }
  return {};
}

}  // namespace

bool reference_is_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (!decode_one(bytes, pos)) {
      return false;
    }
  }
  return true;
}

bool reference_is_space(char32_t cp) {
  static constexpr std::array<char32_t, 25> spaces{
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
      0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return std::ranges::find(spaces, cp) != spaces.end();
}

std::u32string reference_decode(std::string_view utf8) {
  std::u32string out;
  for (std::size_t pos = 0; pos < utf8.size();) {
    out += decode_one(utf8, pos).value();
  }
  return out;
}

std::string reference_encode(std::u32string_view text) {
  std::string out;
  for (const char32_t cp : text) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    // Continuation bytes from the lowest six bits up, then the lead byte in front.
    std::string tail;
    char32_t rest = cp;
    const char32_t lead_mark = cp < 0x800 ? 0xC0 : cp < 0x10000 ? 0xE0 : 0xF0;
    const char32_t lead_limit = cp < 0x800 ? 0x20 : cp < 0x10000 ? 0x10 : 0x08;
    while (rest >= lead_limit) {
      tail.insert(tail.begin(), static_cast<char>(0x80 | (rest & 0x3F)));
      rest >>= 6;
    }
    out += static_cast<char>(lead_mark | rest);
    out += tail;
  }
  return out;
}

LocationsVerdict reference_locations_json(std::string_view text) {
  if (!reference_is_utf8(text)) {
    return {};
  }
  // Deeper than the cap means a container inside the array (or no array at all): rejected either
  // way, so the verdict never depends on the cap.
  const std::optional<Value> value = Parser(text).document();
  if (!value) {
    return {};
  }
  std::optional<std::vector<std::string>> list = string_list(*value);
  if (!list) {
    return {};
  }
  return {Verdict::accepted, std::move(*list)};
}

OptionsVerdict reference_options_json(std::string_view text) {
  if (!reference_is_utf8(text)) {
    return {};
  }
  Parser parser(text);
  const std::optional<Value> value = parser.document();
  if (parser.too_deep()) {
    return {Verdict::too_deep, std::nullopt};
  }
  if (!value) {
    return {};
  }
  if (value->kind == Value::Kind::array) {
    return value->items.size() == 1 ? copy_locations_value(value->items.front()) : OptionsVerdict{};
  }
  if (value->kind != Value::Kind::object) {
    return {};
  }
  const auto named = std::ranges::count(value->names, "copy_locations");
  if (named > 1) {
    return {};
  }
  if (named == 0) {
    return {Verdict::accepted, std::nullopt};
  }
  const auto at = std::ranges::find(value->names, "copy_locations") - value->names.begin();
  return copy_locations_value(value->items[static_cast<std::size_t>(at)]);
}

}  // namespace kestrin::fuzz
