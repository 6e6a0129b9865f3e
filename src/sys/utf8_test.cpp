#include "sys/utf8.hpp"

#include <gtest/gtest.h>

namespace kestrin::sys {
namespace {

TEST(Utf8, TextFormReplacesMaximalIllFormedSubparts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {".env.\xff", ".env.\xEF\xBF\xBD"},
      // A truncated three-byte sequence is one maximal subpart: one replacement.
      {"a\xE2\x82z", "a\xEF\xBF\xBDz"},
      // Surrogates and overlongs are ill-formed from their first byte: each byte is replaced.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
  }
}

TEST(Utf8, TrimRemovesEveryUnicodeSpaceAndKeepsInnerSpace) {
  EXPECT_EQ(trim_unicode_space(" \t a b \n"), "a b");
  EXPECT_EQ(trim_unicode_space("\u3000\u00a0\u2028x\u0085\u202f\u205f\u1680\u200a"), "x");
  EXPECT_EQ(trim_unicode_space("\u200b"), "\u200b");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_space(" \u2003 "), "");
  EXPECT_EQ(trim_unicode_space(""), "");
}

}  // namespace
}  // namespace kestrin::sys
