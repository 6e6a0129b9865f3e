/*
 * Checks how a list of locations is obtained, in three stages: cleaning up a list already in hand,
 * reading one from JSON text, and choosing the source that supplies it. Each stage loops over a
 * table of inputs and expected lists, and one further test generates a long array. The first two
 * stages touch no files; the last writes options files under a temporary directory. Its expected
 * lists are already normalised, so a fault in an earlier stage can show up there too.
 */
#include "locations/locations.hpp"

#include "support/fs.hpp"
#include "sys/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin {
namespace {

using namespace std::string_literals;
using List = std::vector<std::string>;

// Encodes one code point, so the tables below can name invisible characters by number.
std::string utf8(char32_t cp) {
  std::string out;
  sys::append_utf8(out, cp);
  return out;
}

TEST(NormalizeLocations, TrimsDropsBlanksAndDuplicatesAndKeepsTheRootWhereGiven) {
  struct Case {
    List input;
    List expected;
  };
  // Trimming comes before the duplicate check: " apps " and "apps" collapse into one, and the "/"
  // given after them stays last instead of being put in front. Otherwise values are compared byte
  // for byte, with no path clean-up or case folding, so "apps" and "apps/", "./x" and "x", or "A"
  // and "a" stay separate, and "//" does not count as the root.
  std::vector<Case> cases = {
      {{}, {"/"}},
      {{"apps/web", "packages/api"}, {"/", "apps/web", "packages/api"}},
      {{" apps ", "apps", "/"}, {"apps", "/"}},
      {{"apps", "apps/"}, {"/", "apps", "apps/"}},
      {{"/apps"}, {"/", "/apps"}},
      {{" / "}, {"/"}},
      {{"", " ", "\t\n"}, {"/"}},
      {{"x", "x", " y"}, {"/", "x", "y"}},
      {{"a b", "a  b"}, {"/", "a b", "a  b"}},
      {{"A", "a"}, {"/", "A", "a"}},
      // Only the first "/" counts for the position; a later one, even padded, is a duplicate.
      {{"b", " / ", "a", "/"}, {"b", "/", "a"}},
      {{"b", "", "b "}, {"/", "b"}},
      {{"./x", "x", "x/", "//"}, {"/", "./x", "x", "x/", "//"}},
  };
  // Every White_Space code point goes at either end and stays inside.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                             0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                             0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Collects the whole set in one string, to test a mixed run as well as each character alone.
  std::string all_spaces;
  for (const char32_t cp : spaces) {
    const std::string s = utf8(cp);
    all_spaces += s;
    // The first value loses its outer spaces but keeps the one between x and y; the second is
    // white space alone and is dropped. Neither is the root, so "/" comes in front.
    cases.push_back({{s + "x" + s + "y" + s, s}, {"/", "x" + s + "y"}});
  }
  // The first value trims to nothing and the second to "/", which counts as the root given. Were
  // it not recognised as such, a second "/" would appear in front.
  cases.push_back({{all_spaces, all_spaces + "/" + all_spaces, "z"}, {"/", "z"}});
  // Look-alikes without the property are part of the value.
  for (const char32_t cp : {0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF}) {
    // Nothing is trimmed here, so the value comes back whole behind the added "/".
    const std::string s = utf8(cp);
    cases.push_back({{s + "x" + s}, {"/", s + "x" + s}});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_locations(c.input), c.expected) << ::testing::PrintToString(c.input);
  }
}

TEST(ParseLocationsJson, AcceptsOnlyAStrictArrayOfStrings) {
  struct Case {
    std::string text;
    std::optional<List> expected;  // nothing: not accepted
  };
  const Case cases[] = {
      {R"(["a"])", List{"a"}},
      {R"([])", List{}},
      {" \t\r\n[ \"a\" ,\n\"b\"\t] \r\n\t", List{"a", "b"}},
      {R"(["a\u0020b"])", List{"a b"}},
      {R"(["", "  ", "a", "a"])", List{"", "  ", "a", "a"}},
      {R"(["\"\\\/\b\f\n\r\t"])", List{"\"\\/\b\f\n\r\t"}},
      {R"(["\u00e9\u20AC\u20ac"])", List{"é€€"}},
      {R"(["\ud83d\ude00", "\uD83D\uDE00"])", List{"😀", "😀"}},
      {R"(["é😀", "\u0000"])", List{"é😀", "\0"s}},
      {"[\"\x7f\"]", List{"\x7f"}},
      // Not an array of strings.
      {"", std::nullopt},
      {" \n", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"copy_locations":["a"]})", std::nullopt},
      {R"("a")", std::nullopt},
      {R"(1)", std::nullopt},
      {R"(true)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"([1])", std::nullopt},
      {R"(["a", null])", std::nullopt},
      {R"([true])", std::nullopt},
      {R"([["a"]])", std::nullopt},
      {R"([{}])", std::nullopt},
      {R"(not json)", std::nullopt},
      // Separators and what surrounds the array.
      {R"(["a",])", std::nullopt},
      {R"(["a" "b"])", std::nullopt},
      {R"([,"a"])", std::nullopt},
      {R"(["a",,"b"])", std::nullopt},
      {R"(["a"]x)", std::nullopt},
      {R"(["a"][])", std::nullopt},
      {R"(["a"]])", std::nullopt},
      {R"(["a")", std::nullopt},
      {R"(["a)", std::nullopt},
      {R"([)", std::nullopt},
      {"\xEF\xBB\xBF[\"a\"]", std::nullopt},
      {R"(/*c*/["a"])", std::nullopt},
      {R"(["a"]//c)", std::nullopt},
      {R"(['a'])", std::nullopt},
      {"\f[\"a\"]", std::nullopt},
      {"\v[\"a\"]", std::nullopt},
      {"\u00a0[\"a\"]", std::nullopt},
      {"[\"a\"]\0"s, std::nullopt},
      // Escapes and characters inside strings.
      {R"(["\x"])", std::nullopt},
      {R"(["\U0041"])", std::nullopt},
      {R"(["\'"])", std::nullopt},
      {R"(["\u12"])", std::nullopt},
      {R"(["\u12G4"])", std::nullopt},
      {R"(["\"])", std::nullopt},
      {R"(["\ud83d"])", std::nullopt},
      {R"(["\ude00"])", std::nullopt},
      {R"(["\ude00\ud83d"])", std::nullopt},
      {R"(["\ud83d\u0041"])", std::nullopt},
      {R"(["\ud83d\ud83d"])", std::nullopt},
      {R"(["\ud83dx\ude00"])", std::nullopt},
      {R"(["\ud83d\\ude00"])", std::nullopt},
      {"[\"a\tb\"]", std::nullopt},
      {"[\"a\nb\"]", std::nullopt},
      {"[\"a\x01\"]", std::nullopt},
      {"[\"a\x1f\"]", std::nullopt},
      {"[\"a\0\"]"s, std::nullopt},
      {"[\"\xff\"]", std::nullopt},
      {"[\"\xED\xA0\x80\"]", std::nullopt},  // a surrogate encoded directly is not UTF-8
      {"[\"\xC3\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_locations_json(c.text), c.expected) << c.text;
  }
}

TEST(ParseLocationsJson, ReadsALongFlatArray) {
  constexpr int count = 100'000;
  std::string text = "[";
  List expected;
  for (int i = 0; i < count; ++i) {
    expected.push_back("dir/" + std::to_string(i));
    // The comma goes before each element but the first, so none is left before the closing
    // bracket, which would make the text unacceptable.
    text += (i == 0 ? "\"" : ",\"") + expected.back() + "\"";
  }
  text += "]";
  EXPECT_EQ(parse_locations_json(text), expected);
}

TEST(ResolveLocations, TheFirstSourceThatAppliesDecides) {
  test::TempDir dir;
  // Three repositories: one whose list needs normalising, one whose list is empty, and one with no
  // options file.
  const std::string repo = dir / "repo";
  test::write_file(repo + "/.velmora/options.json", R"({"copy_locations":["x","x"," y"]})");
  const std::string empty_repo = dir / "empty";
  test::write_file(empty_repo + "/.velmora/options.json", R"({"copy_locations":[]})");
  const std::string bare_repo = dir / "bare";
  test::make_dirs(bare_repo);

  struct Case {
    std::optional<std::string> json;
    List location;
    std::optional<std::string> repo;
    List expected;
  };
  // The repository's ["x","x"," y"] shows up as "/", "x", "y", so a result without x and y tells
  // that another source decided. With "a" and " / " as locations the result is "a", "/": sources
  // are never merged. An empty list, an absent options file and a missing directory all end in "/"
  // alone, without an error.
  const Case cases[] = {
      {std::nullopt, {}, std::nullopt, {"/"}},
      {std::nullopt, {}, repo, {"/", "x", "y"}},
      {std::nullopt, {}, repo + "/", {"/", "x", "y"}},
      {std::nullopt, {}, empty_repo, {"/"}},
      {std::nullopt, {}, bare_repo, {"/"}},
      {std::nullopt, {}, dir / "missing", {"/"}},
      {std::nullopt, {"a", " / "}, repo, {"a", "/"}},
      {std::nullopt, {""}, repo, {"/"}},
      {R"(["b"])", {"a"}, repo, {"/", "b"}},
      // A text that gives nothing usable still keeps the options file and --location out.
      {R"([])", {"a"}, repo, {"/"}},
      {R"(["", " "])", {}, repo, {"/"}},
      {"not json", {}, repo, {"/"}},
      {R"({"copy_locations":["a"]})", {}, repo, {"/"}},
      {R"(["a"] x)", {}, repo, {"/"}},
      {R"(["a",])", {}, repo, {"/"}},
      {R"([1])", {}, repo, {"/"}},
      {"", {}, repo, {"/"}},
  };
  for (const auto& c : cases) {
    // Absent sources are printed as such, so a failing row can be told from one that was given a
    // text.
    EXPECT_EQ(resolve_locations(c.json, c.location, c.repo), c.expected)
        << c.json.value_or("(no json)") << " / " << ::testing::PrintToString(c.location) << " / "
        << c.repo.value_or("(no repo)");
  }
}

}  // namespace
}  // namespace kestrin
