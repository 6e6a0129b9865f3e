/*
 * Collects pieces of text in order and joins them into one string only in render(), so that the
 * same text can be written with or without escapes. The adding methods return the object itself,
 * so calls can be chained.
 */
#include "cli/styled_text.hpp"

#include "sys/utf8.hpp"

namespace kestrin {

namespace {

// Effects first, then the colour: the order terminals and the tests expect.
std::string_view opening(Style style) {
  switch (style) {
    case Style::plain: return "";
    case Style::bold: return "\x1b[1m";
    case Style::bold_underline: return "\x1b[1m\x1b[4m";
    case Style::bold_red: return "\x1b[1m\x1b[31m";
    case Style::green: return "\x1b[32m";
    case Style::yellow: return "\x1b[33m";
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

StyledText& StyledText::add(std::string_view text, Style style) {
  pieces_.push_back({style, std::string(text), false});
  return *this;
}

StyledText& StyledText::add_words(std::string_view text, Style style) {
  pieces_.push_back({style, std::string(text), true});
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
  return *this;
}

std::string StyledText::render(bool colour, bool terminal) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    // Words are cleaned before the escapes go round them; cleaning the finished string would hit
    // our own escapes too.
    const std::string text = piece.words && terminal ? sys::for_terminal(sys::to_text(piece.text)) : piece.text;
    // A bold "x" becomes "\x1b[1mx\x1b[0m"; a plain piece gets no reset either.
    if (colour && piece.style != Style::plain) {
      out.append(opening(piece.style)).append(text).append(kReset);
    } else {
      out += text;
    }
  }
  return out;
}

}  // namespace kestrin
