#include "locations/options_file.hpp"

#include "support/fs.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <functional>
#include <stdexcept>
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
      {R"({"x":1e999999,"y":-1.5E-999999,"z":12345678901234567890123456789,"copy_locations":["a"]})", listed({"a"})},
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
      {R"({"copy_locations":["a"]})"
       "\f",
       rejected},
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
      {"symlink to a directory",
       [](const std::string& velmora) {
         test::make_dirs(velmora + "/real");
         test::make_symlink("real", velmora + "/options.json");
       },
       std::nullopt},
      {"symlink to a fifo",
       [](const std::string& velmora) {
         test::make_dirs(velmora);
         ASSERT_EQ(::mkfifo((velmora + "/real").c_str(), 0644), 0);
         test::make_symlink("real", velmora + "/options.json");
       },
       std::nullopt},
      {"symlink to /dev/null",
       [](const std::string& velmora) {
         test::make_dirs(velmora);
         test::make_symlink("/dev/null", velmora + "/options.json");
       },
       std::nullopt},
      {"symlink to a symlink",
       [](const std::string& velmora) {
         test::write_file(velmora + "/real.json", R"({"copy_locations":["two links"]})");
         test::make_symlink("real.json", velmora + "/middle");
         test::make_symlink("middle", velmora + "/options.json");
       },
       List{"two links"}},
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

// Tells whether the file at a path (links followed) was opened since the watch began, by anyone.
// The tests watch only files of their own temporary directories, so the opener can only be the
// code under test.
class OpenWatch {
public:
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
      throw std::runtime_error("cannot watch " + path + ": " + std::to_string(errno));
    }
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Events are queued during the open call itself, so they are all there once it has returned.
  bool opened() const {
    alignas(inotify_event) char buffer[4096];
    bool seen = false;
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        seen = seen || (event->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen;
  }

private:
  int fd_;
};

// One kind of thing at .velmora/options.json: `make` creates it and returns the path of what the
// name leads to (the thing itself, or a link's target), which is then watched for opens.
struct OpenCase {
  const char* name;
  std::function<std::string(const std::string& velmora)> make;
  bool opened;
  std::optional<List> expected;
};

void expect_opened_only_when_regular(const std::vector<OpenCase>& cases) {
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir repo;
    test::make_dirs(repo / ".velmora");
    const std::string watched = c.make(repo / ".velmora");
    const OpenWatch watch(watched);
    EXPECT_EQ(read_options_file(repo.path()), c.expected);
    EXPECT_EQ(watch.opened(), c.opened);
  }
}

std::string make_fifo(const std::string& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) {
    throw std::runtime_error("mkfifo " + path + ": " + std::to_string(errno));
  }
  return path;
}

// A link to it makes the name lead to the thing at `target`, beside it.
std::function<std::string(const std::string&)> linked(std::string (*make_target)(const std::string&)) {
  return [make_target](const std::string& velmora) {
    const std::string target = make_target(velmora + "/target");
    test::make_symlink("target", velmora + "/options.json");
    return target;
  };
}

// Only a regular file is ever opened: a FIFO, a directory or a device in its place, or reached
// through a link, is passed over on its type alone, so opening it can have no effect and cannot
// wait. The regular file cases show that the watch sees the opens that do happen.
TEST(ReadOptionsFile, OpensNothingButARegularFile) {
  const auto regular = [](const std::string& path) {
    test::write_file(path, R"({"copy_locations":["r"]})");
    return path;
  };
  const auto directory = [](const std::string& path) {
    test::make_dirs(path);
    return path;
  };
  const std::vector<OpenCase> cases = {
      {"regular file", [&](const std::string& v) { return regular(v + "/options.json"); }, true, List{"r"}},
      {"link to a regular file", linked(+regular), true, List{"r"}},
      {"directory", [&](const std::string& v) { return directory(v + "/options.json"); }, false, std::nullopt},
      {"link to a directory", linked(+directory), false, std::nullopt},
      {"fifo", [](const std::string& v) { return make_fifo(v + "/options.json"); }, false, std::nullopt},
      {"link to a fifo", linked(&make_fifo), false, std::nullopt},
  };
  expect_opened_only_when_regular(cases);
}

// A null device node of the test's own, so that no other process's opens of /dev/null can show up.
std::string make_null_device(const std::string& path) {
  if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    throw std::runtime_error("mknod " + path + ": " + std::to_string(errno));
  }
  return path;
}

TEST(ReadOptionsFile, NeverOpensADevice) {
  // Making a device node needs the privilege to, and opening one a file system that allows devices.
  test::TempDir probe;
  const std::string node = probe / "null";
  if (::mknod(node.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here (errno " << errno << ")";
  }
  const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    GTEST_SKIP() << "device nodes cannot be opened here (errno " << errno << ")";
  }
  ::close(fd);
  const std::vector<OpenCase> cases = {
      {"null device", [](const std::string& v) { return make_null_device(v + "/options.json"); }, false, std::nullopt},
      {"link to a null device", linked(&make_null_device), false, std::nullopt},
  };
  expect_opened_only_when_regular(cases);
}

}  // namespace
}  // namespace kestrin
