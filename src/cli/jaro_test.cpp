#include "cli/jaro.hpp"

#include <gtest/gtest.h>

namespace kestrin {
namespace {

TEST(Jaro, SimilarityCountsCharactersNotBytes) {
  struct Case {
    const char* a;
    const char* b;
    double similarity;
  };
  const Case cases[] = {
      {"", "", 1.0},
      {"", "a", 0.0},
      {"json", "", 0.0},
      {"text", "text", 1.0},
      {"JSON", "json", 0.0},
      {"Text", "text", 5.0 / 6.0},
      {"martha", "marhta", 17.0 / 18.0},    // one transposition
      {"crate", "trace", 11.0 / 15.0},      // matches only within the window
      {"dixon", "dicksonx", 23.0 / 30.0},   // different lengths
      {"verbose", "version", 26.0 / 35.0},  // matched out of order
      {"repository", "repo", 0.8},
      {"h\xc3\xa9llo", "hello", 13.0 / 15.0},                // two bytes, one character
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "\xe6\x97\xa5\xe6\x9c\xac", 8.0 / 9.0},
      {"js\xf0\x9f\x98\x80n", "json", 5.0 / 6.0},           // by bytes the "n" would fall outside the window
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(jaro_similarity(c.a, c.b), c.similarity, 1e-12) << c.a << " / " << c.b;
    EXPECT_NEAR(jaro_similarity(c.b, c.a), c.similarity, 1e-12) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace kestrin
