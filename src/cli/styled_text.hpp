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
  StyledText& append(const StyledText& other);

  // The text with the escape sequences of each styled piece when `colour`, plain otherwise.
  std::string render(bool colour) const;

private:
  std::vector<std::pair<Style, std::string>> pieces_;
};

}  // namespace kestrin
