// The lexical path rules: joining, components and the last-name split, on byte strings.
#include "sys/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin::sys {
namespace {

TEST(Path, JoinAddsOneSeparatorAndNothingElse) {
  struct Case {
    std::string a, b, joined;
  };
  const Case cases[] = {
      {"/w/app", ".env", "/w/app/.env"},
      {"/w/app/", ".env", "/w/app/.env"},  // a separator already there is not doubled
      {"/w/app//", ".env", "/w/app//.env"},  // nor are existing ones folded
      {"config", "", "config/"},            // the empty path still gets its separator
      {"", ".env", ".env"},
      {"/w/app", "/etc/x", "/etc/x"},  // an absolute right side wins
      {"/", "x", "/x"},
      {"a", "./b/../c", "a/./b/../c"},  // no normalisation
      {"/w/\xff", ".env.\xfe", "/w/\xff/.env.\xfe"},  // bytes, not text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_path(c.a, c.b), c.joined) << c.a << " + " << c.b;
  }
}

TEST(Path, LiesBelowNeedsASeparatorAfterThePrefix) {
  struct Case {
    std::string path, prefix;
    bool below;
  };
  const Case cases[] = {
      {"apps/web", "apps", true},
      {"apps", "apps", false},           // the prefix itself is not below it
      {"apps-old/web", "apps", false},   // a longer name is another directory
      {"appsweb", "apps", false},
      {"apps", "", true},                // every name lies below the root
      {"", "", false},
      {"/w/repo", "/", true},
      {"/", "/", false},
      {"/w/repo/sub", "/w/repo", true},
      {"/w/repository", "/w/repo", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lies_below(c.path, c.prefix), c.below) << c.path << " below " << c.prefix;
  }
}

TEST(Path, ComponentsDropEmptyNamesAndDotsButKeepDotDot) {
  struct Case {
    std::string path;
    std::vector<std::string_view> names;
  };
  const Case cases[] = {
      {"/w/repo", {"w", "repo"}},
      {"/w//repo/./", {"w", "repo"}},
      {"/w/repo/sub/..", {"w", "repo", "sub", ".."}},
      {"/", {}},
      {"", {}},
      {".", {}},
      {"a/.b/..c/...", {"a", ".b", "..c", "..."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_components(c.path), c.names) << c.path;
  }
  EXPECT_TRUE(same_components("/w/repo", "/w//repo/."));
  EXPECT_FALSE(same_components("/w/repo/sub/..", "/w/repo"));
  EXPECT_FALSE(same_components("/r/.gitignore", "/r/.git"));
}

TEST(Path, SplitLastIgnoresTrailingSeparators) {
  struct Case {
    std::string path, parent, name;
  };
  const Case cases[] = {
      {"/w/app/.env", "/w/app", ".env"},
      {"/w/app//.env", "/w/app", ".env"},  // the separators between the two are left out
      {"/w/app/", "/w", "app"},
      {"/w/app//", "/w", "app"},
      {"/.env", "/", ".env"},
      {"//.env", "/", ".env"},
      {".env", "", ".env"},
      {"config/", "", "config"},
      {"a/.", "a", "."},
      {"/", "/", "."},  // the root itself
      {"///", "/", "."},
      {"", "", "."},
  };
  for (const auto& c : cases) {
    const PathSplit split = split_last(c.path);
    EXPECT_EQ(split.parent, c.parent) << c.path;
    EXPECT_EQ(split.name, c.name) << c.path;
  }
}

TEST(Path, StripLeadingSeparators) {
  EXPECT_EQ(strip_leading_separators("//a/b/"), "a/b/");
  EXPECT_EQ(strip_leading_separators("a"), "a");
  EXPECT_EQ(strip_leading_separators("///"), "");
}

}  // namespace
}  // namespace kestrin::sys
