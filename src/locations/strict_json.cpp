#include "locations/strict_json.hpp"

#include "sys/utf8.hpp"

#include <charconv>

namespace kestrin {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_high_surrogate(char32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(char32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }

}  // namespace

void StrictJsonReader::skip_space() {
  while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') {
    ++pos_;
  }
}

bool StrictJsonReader::take(char c) {
  if (peek() != c) {
    return false;
  }
  ++pos_;
  return true;
}

bool StrictJsonReader::consume(char c) {
  skip_space();
  return take(c);
}

bool StrictJsonReader::consume_literal(std::string_view word) {
  skip_space();
  if (!text_.substr(pos_).starts_with(word)) {
    return false;
  }
  pos_ += word.size();
  return true;
}

bool StrictJsonReader::at_end() {
  skip_space();
  return pos_ == text_.size();
}

bool StrictJsonReader::read_string(std::string* out) {
  if (!consume('"')) {
    return false;
  }
  while (pos_ < text_.size()) {
    // Plain bytes are taken over as one run; the text is valid UTF-8, so they need no decoding.
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
           static_cast<unsigned char>(text_[pos_]) >= 0x20) {
      ++pos_;
    }
    if (out != nullptr) {
      out->append(text_, start, pos_ - start);
    }
    if (pos_ == text_.size()) {
      break;
    }
    const char c = text_[pos_++];
    if (c == '"') {
      return true;
    }
    if (c != '\\' || !read_escape(out)) {
      return false;  // an unescaped control character or a bad escape
    }
  }
  return false;  // the text ended inside the string
}

bool StrictJsonReader::read_escape(std::string* out) {
  if (pos_ >= text_.size()) {
    return false;
  }
  const char escape = text_[pos_++];
  // The two-character escapes and what each one stands for, in the same order.
  constexpr std::string_view kEscapes = "\"\\/bfnrt";
  constexpr std::string_view kDecoded = "\"\\/\b\f\n\r\t";
  if (const std::size_t found = kEscapes.find(escape); found != std::string_view::npos) {
    if (out != nullptr) {
      *out += kDecoded[found];
    }
    return true;
  }
  char32_t code;
  if (escape != 'u' || !read_hex4(code) || is_low_surrogate(code)) {
    return false;
  }
  if (is_high_surrogate(code)) {
    // Only a low surrogate written as the very next escape completes the character.
    char32_t low;
    if (!take('\\') || !take('u') || !read_hex4(low) || !is_low_surrogate(low)) {
      return false;
    }
    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out != nullptr) {
    sys::append_utf8(*out, code);
  }
  return true;
}

bool StrictJsonReader::read_hex4(char32_t& code) {
  // Four hexadecimal digits of either case; an unsigned parse takes no sign and no "0x".
  const std::string_view digits = text_.substr(pos_, 4);
  unsigned value = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.size() != 4 || failure != std::errc{} || end != digits.data() + 4) {
    return false;
  }
  pos_ += 4;
  code = value;
  return true;
}

bool StrictJsonReader::read_string_array(std::vector<std::string>& out) {
  if (!consume('[')) {
    return false;
  }
  if (consume(']')) {
    return true;
  }
  do {
    if (!read_string(&out.emplace_back())) {
      return false;
    }
  } while (consume(','));
  return consume(']');
}

bool StrictJsonReader::read_member_name(std::string* out) { return read_string(out) && consume(':'); }

bool StrictJsonReader::skip_value() {
  // The closing character of every container still open, innermost last.
  std::vector<char> closers;
  for (;;) {
    // A value starts here.
    skip_space();
    const char c = peek();
    if (c == '[' || c == '{') {
      ++pos_;
      const char closer = c == '[' ? ']' : '}';
      if (!consume(closer)) {
        closers.push_back(closer);
        if (closer == '}' && !read_member_name(nullptr)) {
          return false;
        }
        continue;
      }
    } else if (!skip_scalar()) {
      return false;
    }
    // A value is complete: close containers until one of them goes on with another element.
    while (!closers.empty() && consume(closers.back())) {
      closers.pop_back();
    }
    if (closers.empty()) {
      return true;
    }
    if (!consume(',') || (closers.back() == '}' && !read_member_name(nullptr))) {
      return false;
    }
  }
}

bool StrictJsonReader::skip_scalar() {
  switch (peek()) {
    case '"': return read_string(nullptr);
    case 't': return consume_literal("true");
    case 'f': return consume_literal("false");
    case 'n': return consume_literal("null");
    default: return skip_number();
  }
}

bool StrictJsonReader::skip_number() {
  take('-');
  // A leading zero stands alone; a digit after it is left to fail the caller.
  if (!take('0') && !skip_digits()) {
    return false;
  }
  if (take('.') && !skip_digits()) {
    return false;
  }
  if (take('e') || take('E')) {
    take(peek() == '+' ? '+' : '-');  // an optional sign
    return skip_digits();
  }
  return true;
}

bool StrictJsonReader::skip_digits() {
  const std::size_t start = pos_;
  while (is_digit(peek())) {
    ++pos_;
  }
  return pos_ > start;
}

}  // namespace kestrin
