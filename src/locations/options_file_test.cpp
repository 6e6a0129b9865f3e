#include "locations/options_file.hpp"

#include "support/fs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kestrin {
namespace {

using List = std::vector<std::string>;

// The outcome of parsing: not accepted, accepted without the field, or accepted with a list.
struct Outcome {
  bool accepted;
  std::optional<List> copy_locations;
  bool operator==(const Outcome&) const = default;
};

const Outcome rejected{false, std::nullopt};
const Outcome absent{true, std::nullopt};
Outcome listed(List list) { return {true, std::move(list)}; }

Outcome parse(std::string_view text) {
  const std::optional<OptionsConfig> config = parse_options_json(text);
  return config ? Outcome{true, config->copy_locations} : rejected;
}

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.accepted ? "accepted " : "rejected ") << ::testing::PrintToString(o.copy_locations);
}

TEST(ParseOptionsJson, AcceptsExactlyTheTwoShapes) {
  struct Case {
    std::string text;
    Outcome expected;
  };
  const Case cases[] = {
      {R"({"copy_locations":["apps/web","apps/api"]})", listed({"apps/web", "apps/api"})},
      {R"({"copy_locations":null})", absent},
      {R"({"copy_locations":[]})", listed({})},
      {R"({})", absent},
      {" \t\r\n{ \"copy_locations\" :\n[ \"a\" , \"b\" ] } \n", listed({"a", "b"})},
      {R"({"copy_locations":[" x","x","y "]})", listed({" x", "x", "y "})},
      {R"({"copy_locations":["a\u0020b","\u00e9","\ud83d\ude00","\/"]})", listed({"a b", "é", "😀", "/"})},
      // Other members: ignored whatever they hold, at any place, as long as they are JSON.
      {R"({"other":1})", absent},
      {R"({"other":1,"other":2})", absent},
      {R"({"Copy_Locations":["b"]})", absent},
      {R"({"copy_locations ":["b"]})", absent},
      {R"({"a":{"b":[1,{"c":[true,false,null,"x",-0.5e+3,{}]},[[]]]},"copy_locations":["a"]})", listed({"a"})},
      {R"({"copy_locations":["a"],"z":[]})", listed({"a"})},
      {R"({"x":{"copy_locations":1,"copy_locations":2},"copy_locations":["a"]})", listed({"a"})},
      {R"({"x":1e999999,"y":-1.5E-999999,"z":12345678901234567890123456789,"copy_locations":["a"]})",
       listed({"a"})},
      {R"({"x":[0,-0,0.0,1E+2,1e-2,"\u0000\ud83d\ude00"]})", absent},
      {R"({"copy\u005flocations":["b"]})", listed({"b"})},
      {R"({"":0,"\u0000":0})", absent},
      // The array shape: exactly one element, which is the field's value.
      {R"([["a"]])", listed({"a"})},
      {R"([null])", absent},
      {R"([[]])", listed({})},
      {R"( [ [ "a" ] ] )", listed({"a"})},
      {R"(["a"])", rejected},
      {R"([])", rejected},
      {R"([["a"],["b"]])", rejected},
      {R"([null,null])", rejected},
      {R"([["a"],])", rejected},
      {R"([{"copy_locations":["a"]}])", rejected},
      // A second copy_locations, whatever both hold, also when spelled with escapes.
      {R"({"copy_locations":["a"],"copy_locations":["a"]})", rejected},
      {R"({"copy_locations":null,"copy_locations":null})", rejected},
      {R"({"copy_locations":["a"],"x":1,"copy_locations":["b"]})", rejected},
      {R"({"copy_locations":["a"],"copy\u005flocations":["b"]})", rejected},
      // The field's value itself.
      {R"({"copy_locations":[1]})", rejected},
      {R"({"copy_locations":["a",null]})", rejected},
      {R"({"copy_locations":[["a"]]})", rejected},
      {R"({"copy_locations":"a"})", rejected},
      {R"({"copy_locations":{}})", rejected},
      {R"({"copy_locations":true})", rejected},
      {R"({"copy_locations":0})", rejected},
      {R"({"copy_locations":Null})", rejected},
      {R"({"copy_locations":["a",]})", rejected},
      {R"({"copy_locations":["\x"]})", rejected},
      {"{\"copy_locations\":[\"a\tb\"]}", rejected},
      // Top level.
      {"", rejected},
      {" \n\t\r", rejected},
      {R"("a")", rejected},
      {R"(1)", rejected},
      {R"(true)", rejected},
      {R"(null)", rejected},
      {"\xEF\xBB\xBF{}", rejected},
      {R"({} {})", rejected},
      {R"({}])", rejected},
      {R"({}x)", rejected},
      {R"({"copy_locations":["a"]})" "\f", rejected},
      {R"({"copy_locations":["a"])", rejected},
      // Ignored members must still be well-formed.
      {R"({"x":01})", rejected},
      {R"({"x":-01})", rejected},
      {R"({"x":1.})", rejected},
      {R"({"x":.5})", rejected},
      {R"({"x":+1})", rejected},
      {R"({"x":1e})", rejected},
      {R"({"x":1e+})", rejected},
      {R"({"x":-})", rejected},
      {R"({"x":NaN})", rejected},
      {R"({"x":Infinity})", rejected},
      {R"({"x":0x1})", rejected},
      {R"({"x":tru})", rejected},
      {R"({"x":True})", rejected},
      {R"({"x":nulll})", rejected},
      {R"({"x":"\ud800"})", rejected},
      {R"({"x":"\udc00"})", rejected},
      {R"({"x":"\q"})", rejected},
      {"{\"x\":\"a\x01\"}", rejected},
      {"{\"x\":\"\xff\"}", rejected},
      {"{\"\xC0\xAF\":1}", rejected},
      {R"({"x":[1,2,]})", rejected},
      {R"({"x":{"a":1,}})", rejected},
      {R"({"x":[1 2]})", rejected},
      {R"({"x":{"a" 1}})", rejected},
      {R"({"x":{"a":}})", rejected},
      {R"({"x":{1:2}})", rejected},
      {R"({"x":[}]})", rejected},
      {R"({"x":[[]})", rejected},
      {R"({"x":[)", rejected},
      {R"({x:1})", rejected},
      {R"({'x':1})", rejected},
      {R"({"x":'a'})", rejected},
      {R"({,})", rejected},
      {R"({"a":1,,"b":2})", rejected},
      {R"({"copy_locations":["a"] "x":1})", rejected},
      {R"({"copy_locations":["a"],})", rejected},
      {R"({"copy_locations":["a"]/*c*/})", rejected},
      {"// c\n{}", rejected},
      {"# c\n{}", rejected},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), c.expected) << c.text;
  }
}

// `levels` open containers, alternating arrays and objects, around a null, closed again.
std::string nested(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) {
    text += i % 2 == 0 ? "[" : "{\"k\":";
  }
  text += "null";
  for (int i = levels - 1; i >= 0; --i) {
    text += i % 2 == 0 ? "]" : "}";
  }
  return text;
}

TEST(ParseOptionsJson, IgnoresMembersNestedAnyDepthAndReadsLongLists) {
  constexpr int depth = 100'000;
  const std::string deep = nested(depth);
  EXPECT_EQ(parse(R"({"deep":)" + deep + R"(,"copy_locations":["a"]})"), listed({"a"}));
  EXPECT_EQ(parse(R"({"copy_locations":["a"],"deep":)" + deep + "}"), listed({"a"}));
  // Depth does not make the reader lenient: one closer short is still refused.
  EXPECT_EQ(parse(R"({"deep":)" + deep.substr(0, deep.size() - 1) + R"(,"copy_locations":["a"]})"), rejected);
  EXPECT_EQ(parse(R"({"deep":)" + deep + "]}"), rejected);

  std::string text = R"({"numbers":[)";
  List expected;
  for (int i = 0; i < depth; ++i) {
    text += std::to_string(i) + ",";
    expected.push_back("l" + std::to_string(i));
  }
  text += R"(0],"copy_locations":[)";
  for (int i = 0; i < depth; ++i) {
    text += (i == 0 ? "\"" : ",\"") + expected[static_cast<std::size_t>(i)] + "\"";
  }
  text += "]}";
  EXPECT_EQ(parse(text), listed(expected));
}

TEST(ReadOptionsFile, YieldsTheListOnlyFromAReadableStrictFile) {
  using Setup = std::function<void(const std::string& velmora)>;
  const auto file = [](std::string contents) -> Setup {
    return [contents](const std::string& velmora) { test::write_file(velmora + "/options.json", contents); };
  };
  struct Case {
    const char* name;
    Setup setup;
    std::optional<List> expected;
  };
  const Case cases[] = {
      {"valid", file(R"({"copy_locations":["x","x"," y"]})"), List{"x", "x", " y"}},
      {"empty list", file(R"({"copy_locations":[]})"), List{}},
      {"null", file(R"({"copy_locations":null})"), std::nullopt},
      {"no member", file(R"({"other":["x"]})"), std::nullopt},
      {"no .velmora", [](const std::string&) {}, std::nullopt},
      {"no file", [](const std::string& velmora) { test::make_dirs(velmora); }, std::nullopt},
      {"directory", [](const std::string& velmora) { test::make_dirs(velmora + "/options.json"); }, std::nullopt},
      {"fifo",
       [](const std::string& velmora) {
         test::make_dirs(velmora);
         ASSERT_EQ(::mkfifo((velmora + "/options.json").c_str(), 0644), 0);
       },
       std::nullopt},
      {"symlink",
       [](const std::string& velmora) {
         test::write_file(velmora + "/real.json", R"([["via link"]])");
         test::make_symlink("real.json", velmora + "/options.json");
       },
       List{"via link"}},
      {"dangling symlink",
       [](const std::string& velmora) {
         test::make_dirs(velmora);
         test::make_symlink("missing.json", velmora + "/options.json");
       },
       std::nullopt},
      {"empty file", file(""), std::nullopt},
      {"byte order mark", file("\xEF\xBB\xBF{\"copy_locations\":[\"a\"]}"), std::nullopt},
      {"invalid UTF-8 in an ignored member", file("{\"x\":\"\xC3\x28\",\"copy_locations\":[\"a\"]}"), std::nullopt},
      {"invalid UTF-8 outside strings", file("{\"copy_locations\":[\"a\"]}\xff"), std::nullopt},
      {"not accepted", file(R"({"copy_locations":["a"],})"), std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir repo;
    c.setup(repo / ".velmora");
    EXPECT_EQ(read_options_file(repo.path()), c.expected) << c.name;
    EXPECT_EQ(read_options_file(repo.path() + "/"), c.expected) << c.name << " (root with a trailing slash)";
  }
}

}  // namespace
}  // namespace kestrin
