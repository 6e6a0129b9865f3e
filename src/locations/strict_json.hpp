// StrictJsonReader: reads RFC 8259 text piece by piece, strictly and without recursion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

// A cursor over JSON text that the caller steers: it asks for the piece it expects next and gets
// false as soon as the text does not hold it, after which the reader is not used again. Only the
// four JSON white-space characters are skipped; comments, trailing commas, single quotes, a byte
// order mark and the like are never accepted. The text must already be valid UTF-8: string
// contents are taken over byte for byte apart from escapes.
class StrictJsonReader {
public:
  explicit StrictJsonReader(std::string_view text) : text_(text) {}

  // Skips white space, then consumes `c` when it comes next.
  bool consume(char c);
  // Skips white space, then consumes the literal `word` (true, false, null) when it comes next.
  bool consume_literal(std::string_view word);
  // True when nothing but white space is left.
  bool at_end();

  // Reads a string, appending its decoded contents to `out` when `out` is not null.
  bool read_string(std::string* out);
  // Reads an array whose elements are all strings, appending them to `out` in order.
  bool read_string_array(std::vector<std::string>& out);
  // Passes over one well-formed value of any kind. Nesting depth is limited only by memory: open
  // containers are kept on a heap stack, never on the call stack. Numbers are checked against the
  // grammar and never converted, so a huge exponent is as good as any other.
  bool skip_value();

private:
  void skip_space();
  bool take(char c);  // consumes `c` when it comes next, white space not skipped
  bool skip_scalar();
  bool skip_number();
  bool skip_digits();  // at least one
  bool read_escape(std::string* out);
  bool read_hex4(char32_t& code);
  bool read_member_name(std::string* out);  // the name and its colon
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace kestrin
