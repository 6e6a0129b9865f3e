// UTF-8 helpers: validation, the lossy "text form" of byte strings, decoding and white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::sys {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` read as UTF-8 with each maximal ill-formed subpart replaced by U+FFFD, as the Unicode
// Standard recommends. Valid input is returned unchanged.
std::string to_text(std::string_view bytes);

// Decodes the code point starting at `pos` in valid UTF-8 text and advances `pos` past it.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// `text` (valid UTF-8) without leading and trailing Unicode white space; never splits a sequence.
std::string_view trim_unicode_space(std::string_view text);

// `text` (valid UTF-8) with each control character (U+0000 to U+001F, U+007F and U+0080 to U+009F)
// shown as "?", the way `ls` shows names on a terminal: what is printed there cannot move the
// cursor, retitle the window or forge a line.
std::string for_terminal(std::string_view text);

}  // namespace kestrin::sys
