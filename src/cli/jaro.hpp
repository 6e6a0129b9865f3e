// jaro_similarity: how alike two words are, for suggesting what a mistyped option or value meant.
#pragma once

#include <string_view>

namespace kestrin {

// The Jaro similarity of two valid UTF-8 texts, counted in code points: 1 for two empty texts, 0
// when only one is empty or nothing matches, otherwise a value in (0, 1].
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace kestrin
