/*
 * Checks json_string and summary_json by comparing whole output strings; print_summary is not
 * exercised. The JsonString tests combine chosen strings with sweeps over the single bytes 0x00 to
 * 0x7f, and the SummaryJson test then covers the counts, the file list and the punctuation around
 * them.
 */
#include "report/summary.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kestrin {
namespace {

using namespace std::string_literals;

// Inside the quotes: what JSON requires escaped is escaped, with the short forms where JSON has
// them; everything else, multibyte UTF-8 included, is left as it is.
TEST(JsonString, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string json;  // without the surrounding quotes
  };
  // Two spellings matter here. The literal with \x01 is split because a hex escape takes every hex
  // digit after it, so a following "b" would join the number. The "x\0y" input needs the s suffix,
  // as building a string from a plain literal stops at the first NUL.
  const Case cases[] = {
      {"", ""},
      {"plain/.env", "plain/.env"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\\\"", "\\\\\\\""},
      {"\b", "\\b"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {"\x1b[31m", "\\u001b[31m"},
      {"a\x01"
       "b\x1f"
       "c",
       "a\\u0001b\\u001fc"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {" ~", " ~"},
      {"\u0080\u00e9", "\u0080\u00e9"},
      {"\u2028\u2029", "\u2028\u2029"},
      {"\uFFFD", "\uFFFD"},
      {"\U0001F600", "\U0001F600"},
      {"\U0010FFFF", "\U0010FFFF"},
      {"x\0y"s, "x\\u0000y"},
      {"dir\nCopied fake/.env", "dir\\nCopied fake/.env"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_string(c.text), "\"" + c.json + "\"") << ::testing::PrintToString(c.text);
  }
}

TEST(JsonString, EveryControlCharacterEscapedInLowerCaseHexOrItsShortForm) {
  // Indexed by byte value, so the position of each entry is its meaning: entry 0x0a is the
  // newline's short form.
  const char* const escaped[0x20] = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
  };
  for (int c = 0; c < 0x20; ++c) {
    // The count-and-character constructor keeps byte 0 as a one-character string.
    EXPECT_EQ(json_string(std::string(1, static_cast<char>(c))), "\""s + escaped[c] + "\"") << "byte " << c;
  }
}

TEST(JsonString, EveryOtherAsciiCharacterRaw) {
  for (int c = 0x20; c <= 0x7f; ++c) {
    // These two are the only characters from 0x20 to 0x7f that get escaped; the table in the first
    // test covers them.
    if (c == '"' || c == '\\') {
      continue;
    }
    const std::string text(1, static_cast<char>(c));
    EXPECT_EQ(json_string(text), "\"" + text + "\"") << "byte " << c;
  }
}

TEST(SummaryJson, CountsThenFilesInCopyOrder) {
  struct Case {
    CopySummary summary;
    std::string json;
  };
  const Case cases[] = {
      {{}, R"({"copied":0,"failed":0,"files":[]})"},
      {{.copied = 2, .failed = 1, .files = {"b/.env", "a/.env.\"x\"\n"}},
       R"({"copied":2,"failed":1,"files":["b/.env","a/.env.\"x\"\n"]})"},
      {{.copied = 1, .failed = 0, .files = {"\u00e9/.env"}}, "{\"copied\":1,\"failed\":0,\"files\":[\"\u00e9/.env\"]}"},
      {{.copied = 0, .failed = 3, .files = {}}, R"({"copied":0,"failed":3,"files":[]})"},
      {{.copied = std::numeric_limits<std::uint64_t>::max(),
        .failed = std::numeric_limits<std::uint64_t>::max() - 1,
        .files = {}},
       R"({"copied":18446744073709551615,"failed":18446744073709551614,"files":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(summary_json(c.summary), c.json);
  }
}

}  // namespace
}  // namespace kestrin
