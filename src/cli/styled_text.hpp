// StyledText: help and error texts made of styled pieces, written with or without escape sequences.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin {

// The looks the command line's texts use; each maps to fixed escape sequences.
enum class Style { plain, bold, bold_underline, bold_red, green, yellow };

class StyledText {
public:
  // Appends `text` in `style`; a styled piece is written with its escapes even when `text` is empty.
  StyledText& add(std::string_view text, Style style = Style::plain);
  // Appends the user's own words (an argument, the name the program was started under): on a
  // terminal their control characters are shown as "?", so that a word handed over by a script
  // cannot move the cursor or retitle the window.
  StyledText& add_words(std::string_view text, Style style = Style::plain);
  StyledText& append(const StyledText& other);

  // The text with the escape sequences of each styled piece when `colour`, plain otherwise; the
  // user's words made safe for a terminal when `terminal`.
  std::string render(bool colour, bool terminal = false) const;

private:
  struct Piece {
    Style style;
    std::string text;
    bool words;  // the user's, not ours
  };
  std::vector<Piece> pieces_;
};

}  // namespace kestrin
