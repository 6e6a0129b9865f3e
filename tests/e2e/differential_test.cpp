// Differential tests: random small trees and location lists, run through the real binary and through
// a deliberately simple model of what a run must copy, compared file by file; and, where the binary
// under test is another build (KESTRIN_TEST_BINARY), run through it and through this build's own,
// compared in full. A failing seed is printed; KESTRIN_DIFF_SEED=N replays just that one,
// KESTRIN_DIFF_SEEDS=N sets how many run.
#include "support/fs.hpp"
#include "support/nobody_workspace.hpp"
#include "support/process.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>

namespace kestrin::test {
namespace {

// Name pools kept apart so that no copy can need a directory where another copy put a file: the
// model stays simple and every copy in these runs succeeds.
const std::vector<std::string> kDirNames = {"a", "b", "node_modules", ".git", "worktrees", "d\xff", ".env.d"};
const std::vector<std::string> kFileNames = {".env",   ".env.local", ".env.",   ".env.\xff", ".env.prod.local",
                                             ".envrc", ".env-local", "app.env", ".ENV",      "README"};
const std::vector<std::string> kDirLinkNames = {"dirlink", ".env.dirlink"};

struct Node {
  enum class Kind { dir, file, link } kind = Kind::dir;
  std::map<std::string, std::unique_ptr<Node>> children;  // dir
  std::string contents;                                   // file
  unsigned mode = 0644;                                    // file
  enum class Link { to_path, dangling, loop, outside } link = Link::to_path;
  std::vector<std::string> target;  // link to_path: names below the root (empty: the root itself)
};

using Path = std::vector<std::string>;

std::string join(const Path& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += (i ? "/" : "") + names[i];
  return out;
}
std::string join(const Path& names) { return join(names, names.size()); }

std::string text_form(std::string bytes) {
  // The generator's only ill-formed byte is 0xFF, shown as U+FFFD.
  std::string out;
  for (const char c : bytes)
    out += c == '\xff' ? std::string("\uFFFD") : std::string(1, c);
  return out;
}

bool dotenv(const std::string& name) { return name == ".env" || (name.size() > 4 && name.starts_with(".env.")); }

class Generator {
public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // With `clashing`, names come from both pools, so that directories stand where copies go and files
  // where their directories must be made, and links may lead out of the tree: a target into which
  // copies fail.
  std::unique_ptr<Node> tree(bool clashing = false) {
    clashing_ = clashing;
    auto root = std::make_unique<Node>();
    fill(*root, {}, 0);
    return root;
  }

  std::vector<std::string> locations() {
    static const std::vector<std::string> pool = {"/",
                                                  " / ",
                                                  "a",
                                                  "a/",
                                                  "./a",
                                                  "/a",
                                                  "a/b",
                                                  "a/.env",
                                                  "a/.env.local",
                                                  "..",
                                                  "../a",
                                                  ".//a",
                                                  "a/../b",
                                                  "missing",
                                                  ".",
                                                  "./",
                                                  "node_modules",
                                                  ".git",
                                                  "worktrees",
                                                  "\t b ",
                                                  ".env.dirlink",
                                                  "b/.env.dirlink",
                                                  "a/README",
                                                  "//"};
    std::vector<std::string> out;
    const int count = pick(5);
    for (int i = 0; i < count; ++i)
      out.push_back(pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))]);
    return out;
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // Hangs a chain of `depth` directories "deep" below a random directory of `root`, now and then a
  // side directory with a dotenv file beside a link of it and a dotenv file in it: a walk
  // deeper than the directories the walker keeps open, which has to open some of them again, by
  // a lookup that stays beneath the root, to list what comes after the chain.
  void deepen(Node& root, int depth) {
    Node* at = &root;
    for (;;) {
      std::vector<Node*> dirs;
      for (const auto& [name, node] : at->children) {
        if (node->kind == Node::Kind::dir && name != ".git" && name != "worktrees") dirs.push_back(node.get());
      }
      if (dirs.empty() || pick(2) == 0) break;
      at = dirs[static_cast<std::size_t>(pick(static_cast<int>(dirs.size())))];
    }
    for (int level = 0; level < depth; ++level) {
      const auto file = [&](const std::string& contents) {
        auto node = std::make_unique<Node>();
        node->kind = Node::Kind::file;
        node->contents = contents;
        node->mode = 0600 | static_cast<unsigned>(pick(0100));
        return node;
      };
      if (pick(2) == 0) {
        auto side = std::make_unique<Node>();
        side->children.emplace(".env.side", file("side " + std::to_string(level) + "\n"));
        at->children.emplace("side", std::move(side));
      }
      if (pick(2) == 0) at->children.emplace(".env", file("level " + std::to_string(level) + "\n"));
      at = at->children.emplace("deep", std::make_unique<Node>()).first->second.get();
    }
  }

private:
  const std::string& name_from(const std::vector<std::string>& pool) {
    if (clashing_ && pick(2) == 0) {
      const std::vector<std::string>& other = &pool == &kDirNames ? kFileNames : kDirNames;
      return other[static_cast<std::size_t>(pick(static_cast<int>(other.size())))];
    }
    return pool[static_cast<std::size_t>(pick(static_cast<int>(pool.size())))];
  }

  void fill(Node& dir, const Path& here, int depth) {
    const int count = pick(depth == 0 ? 8 : 5);
    for (int i = 0; i < count; ++i) {
      const int kind = pick(10);
      auto node = std::make_unique<Node>();
      std::string name;
      Path child = here;
      if (kind < 3 && depth < 3) {
        name = name_from(kDirNames);
        if (dir.children.count(name)) continue;
        child.push_back(name);
        fill(*node, child, depth + 1);
      } else if (kind < 8) {
        name = name_from(kFileNames);
        node->kind = Node::Kind::file;
        node->contents = "seeded " + std::to_string(pick(1000)) + "\n";
        node->mode = 0400 | static_cast<unsigned>(pick(0400));
      } else {
        node->kind = Node::Kind::link;
        const int target = pick(clashing_ ? 5 : 4);
        if (target == 4) {
          name = name_from(kDirNames);
          node->link = Node::Link::outside;  // a directory beside the tree
        } else if (target == 0) {
          name = kDirLinkNames[static_cast<std::size_t>(pick(2))];
          node->target = here;  // the directory holding it, which certainly exists
        } else {
          name = kFileNames[static_cast<std::size_t>(pick(static_cast<int>(kFileNames.size())))];
          node->link = target == 1 ? Node::Link::loop : target == 2 ? Node::Link::dangling : Node::Link::to_path;
          node->target = here;
          node->target.push_back("README");  // a file, a link, or nothing at all
        }
      }
      dir.children.emplace(name, std::move(node));
    }
  }

  std::mt19937 rng_;
  bool clashing_ = false;
};

void materialise(const Node& dir, const std::string& root, const std::string& path) {
  make_dirs(path);
  for (const auto& [name, node] : dir.children) {
    const std::string child = path + "/" + name;
    switch (node->kind) {
      case Node::Kind::dir: materialise(*node, root, child); break;
      case Node::Kind::file: write_file(child, node->contents, node->mode); break;
      case Node::Kind::link:
        make_symlink(node->link == Node::Link::loop       ? child
                     : node->link == Node::Link::dangling ? root + "/no-such-target"
                     : node->link == Node::Link::outside  ? root + "/../outside"
                                                          : root + "/" + join(node->target),
                     child);
        break;
    }
  }
}

// What the model expects of a run: destination (relative to the target) -> source node.
class Model {
public:
  explicit Model(const std::vector<const Node*>& roots) : roots_(roots) {}

  // Follows links; nullptr when the path does not lead to anything.
  const Node* resolve(const Node* root, const Path& names, int hops = 0) const {
    const Node* at = root;
    for (const auto& name : names) {
      at = follow(root, at, hops);
      if (at == nullptr || at->kind != Node::Kind::dir) return nullptr;
      const auto it = at->children.find(name);
      if (it == at->children.end()) return nullptr;
      at = it->second.get();
    }
    return follow(root, at, hops);
  }

  const Node* follow(const Node* root, const Node* node, int hops) const {
    if (node == nullptr || node->kind != Node::Kind::link) return node;
    if (node->link != Node::Link::to_path || hops > 8) return nullptr;
    return resolve(root, node->target, hops + 1);
  }

  bool candidate(const Node* root, const Node* node) const {
    const Node* resolved = follow(root, node, 0);
    return resolved != nullptr && resolved->kind == Node::Kind::file;
  }

  struct Copy {
    std::string destination;  // relative to the target, bytes
    std::string relative;     // as recorded, text
    const Node* file;
  };

  std::vector<Copy> run(const std::vector<std::string>& raw_locations) {
    std::vector<Copy> copies;
    for (const std::string& location : normalise(raw_locations)) {
      std::set<std::string> seen;
      for (const Node* root : roots_) {
        // Paths are told apart by their bytes; only what is recorded is their text form.
        auto take = [&](const std::string& destination, const std::string& relative, const Node* file) {
          if (seen.insert(relative).second) copies.push_back({destination, text_form(relative), file});
        };
        if (location == "/") {
          walk(root, root, {}, take);
          continue;
        }
        std::string relative = location;
        while (relative.starts_with('/'))
          relative.erase(0, 1);
        while (relative.starts_with("./"))
          relative.erase(0, 2);
        Path names;
        bool escapes = relative.starts_with('/');
        std::istringstream in(relative);
        for (std::string part; std::getline(in, part, '/');) {
          if (part == "..") escapes = true;
          if (!part.empty() && part != ".") names.push_back(part);
        }
        if (escapes) continue;
        const Node* place = resolve(root, names);
        if (place == nullptr) continue;
        const std::string prefix = relative.empty() ? "" : relative.ends_with('/') ? relative : relative + "/";
        if (place->kind == Node::Kind::dir) {
          for (const auto& [name, node] : place->children) {
            if (candidate(root, node.get()) && dotenv(name)) {
              const std::string path = prefix + name;
              take(path, path, follow(root, node.get(), 0));
            }
          }
        } else if (place->kind == Node::Kind::file && dotenv(names.back())) {
          take(relative, relative, place);
        }
      }
    }
    return copies;
  }

private:
  template <typename Take>
  void walk(const Node* root, const Node* dir, const Path& here, Take& take) const {
    for (const auto& [name, node] : dir->children) {
      Path child = here;
      child.push_back(name);
      if (node->kind == Node::Kind::dir) {
        if (here.empty() && (name == ".git" || name == "worktrees")) continue;
        walk(root, node.get(), child, take);
      } else if (dotenv(name) && candidate(root, node.get())) {
        take(join(child), join(child), follow(root, node.get(), 0));
      }
    }
  }

  static std::vector<std::string> normalise(const std::vector<std::string>& raw) {
    std::vector<std::string> out;
    bool root_given = false;
    for (std::string value : raw) {
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.pop_back();
      if (value.empty()) continue;
      root_given |= value == "/";
      if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(value);
    }
    if (!root_given) out.insert(out.begin(), "/");
    return out;
  }

  std::vector<const Node*> roots_;
};

std::string octal(unsigned mode) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04o", mode);
  return buffer;
}

void check_seed(unsigned seed) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with KESTRIN_DIFF_SEED=" + std::to_string(seed) + ")");
  Generator generator(seed);
  const auto source = generator.tree();
  const bool with_repo = generator.pick(2) == 0;
  const auto repo = generator.tree();
  const std::vector<std::string> locations = generator.locations();

  TempDir dir;
  materialise(*source, dir / "src", dir / "src");
  std::vector<const Node*> roots{source.get()};
  std::vector<std::string> args{"--source", dir / "src", "--target", dir / "dst", "--format", "json", "--quiet"};
  if (with_repo) {
    materialise(*repo, dir / "repo", dir / "repo");
    roots.push_back(repo.get());
    args.insert(args.end(), {"--repo", dir / "repo"});
  }
  for (const auto& location : locations)
    args.insert(args.end(), {"--location", location});

  Model model(roots);
  const std::vector<Model::Copy> copies = model.run(locations);
  std::map<std::string, const Node*> final_files;
  std::multiset<std::string> expected_files;
  for (const auto& copy : copies) {
    // "./" components name the directory itself on disk.
    std::string destination = copy.destination;
    while (destination.starts_with("./"))
      destination.erase(0, 2);
    final_files[destination] = copy.file;
    expected_files.insert(copy.relative);
  }
  std::set<std::string> expected_tree;
  for (const auto& [destination, file] : final_files) {
    expected_tree.insert("f " + destination + " " + octal(file->mode) + " " + file->contents);
    for (std::size_t slash = destination.find('/'); slash != std::string::npos;
         slash = destination.find('/', slash + 1)) {
      expected_tree.insert("d " + destination.substr(0, slash) + "/");
    }
  }

  const RunResult r = run({.args = args});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string head = "{\"copied\":" + std::to_string(copies.size()) + ",\"failed\":0,\"files\":[";
  EXPECT_TRUE(r.out.starts_with(head)) << r.out;
  std::multiset<std::string> actual_files;
  std::string list = r.out.substr(std::min(head.size(), r.out.size()));
  for (std::size_t pos = 0; (pos = list.find('"', pos)) != std::string::npos;) {
    const std::size_t end = list.find('"', pos + 1);
    actual_files.insert(list.substr(pos + 1, end - pos - 1));
    pos = end + 1;
  }
  EXPECT_EQ(actual_files, expected_files);
  const std::vector<std::string> tree = exists(dir / "dst") ? describe_tree(dir / "dst") : std::vector<std::string>{};
  EXPECT_EQ(std::set<std::string>(tree.begin(), tree.end()), expected_tree);
}

// Runs `check` for the seed KESTRIN_DIFF_SEED names, or for seeds 1 to KESTRIN_DIFF_SEEDS (`seeds`
// when unset) until one fails.
void for_each_seed(unsigned seeds, const std::function<void(unsigned)>& check) {
  if (const char* one = std::getenv("KESTRIN_DIFF_SEED")) {
    check(static_cast<unsigned>(std::stoul(one)));
    return;
  }
  if (const char* count = std::getenv("KESTRIN_DIFF_SEEDS")) seeds = static_cast<unsigned>(std::stoul(count));
  for (unsigned seed = 1; seed <= seeds && !::testing::Test::HasFailure(); ++seed) {
    check(seed);
  }
}

TEST(Differential, RandomTreesMatchTheModel) { for_each_seed(300, check_seed); }

// `text` as a JSON string.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// One seed of the comparison with this build's binary: a source, a third of the time deeper than the
// directories the walker keeps open; often a repository root with an options file (now and then one
// that is not accepted); often a target that makes copies fail; every output format, quiet or not;
// now and then as an unprivileged user (for whom the generated bits deny reading and writing) or with
// a source that does not exist. Both binaries start from the same freshly laid trees at the same
// paths, so even the order of the lines and the failure texts match.
struct Compared {
  RunResult built;  // what this build's binary did
  bool deep;        // whether the source was deeper than the walker keeps open
};

// Where the runs as uid 65534 are laid, and both binaries as that user can start them.
struct AsNobody {
  const NobodyWorkspace& workspace;
  std::string built;
  std::string tested;
};

// The comparison for `seed` when the seed runs as uid 65534 exactly when `nobody` is given; else
// nothing.
std::optional<Compared> compare_with_built(unsigned seed, const AsNobody* nobody) {
  SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with KESTRIN_DIFF_SEED=" + std::to_string(seed) + ")");
  Generator generator(seed);
  const auto source = generator.tree();
  const auto repo = generator.tree();
  const auto target = generator.tree(true);
  const bool deep = generator.pick(3) == 0;
  if (deep) generator.deepen(*source, 11 + generator.pick(6));
  const bool with_repo = generator.pick(2) == 0;
  const int options_file = generator.pick(4);  // 0: none, 1: not accepted, 2 and 3: locations
  const bool with_target = generator.pick(3) != 0;
  const std::vector<std::string> locations = generator.locations();
  const std::vector<std::string> file_locations = generator.locations();
  const bool command_line_locations = generator.pick(2) == 0;
  const char* const formats[] = {"text", "json", "boolean"};
  const char* const format = formats[generator.pick(3)];
  const bool quiet = generator.pick(2) == 0;
  const bool as_nobody = generator.pick(4) == 0;
  const bool missing_source = generator.pick(25) == 0;
  if (as_nobody != (nobody != nullptr)) return std::nullopt;

  TempDir dir = nobody != nullptr ? TempDir(nobody->workspace.path()) : TempDir();
  const std::string w = dir / "w";
  const auto lay = [&] {
    make_dirs(w);
    // Open to the unprivileged user, who makes the target when it is missing.
    EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(::chmod(w.c_str(), 0777), 0);
    materialise(*source, w + "/src", w + "/src");
    write_file(w + "/outside/.env", "OUTSIDE=1\n", 0644);
    if (with_repo) {
      materialise(*repo, w + "/repo", w + "/repo");
      if (options_file == 1) {
        write_file(w + "/repo/.velmora/options.json", "{\"copy_locations\": 5}\n");
      } else if (options_file > 1) {
        std::string list;
        for (const std::string& location : file_locations)
          list += (list.empty() ? "" : ", ") + json_string(location);
        write_file(w + "/repo/.velmora/options.json", "{\"copy_locations\": [" + list + "]}\n");
      }
    }
    if (with_target) materialise(*target, w + "/dst", w + "/dst");
  };
  std::vector<std::string> args{
      "--source", missing_source ? w + "/no-such-source" : w + "/src", "--target", w + "/dst", "--format", format};
  if (quiet) args.push_back("--quiet");
  if (with_repo) args.insert(args.end(), {"--repo", w + "/repo"});
  if (command_line_locations) {
    for (const auto& location : locations)
      args.insert(args.end(), {"--location", location});
  }

  lay();
  const RunResult built = run({.args = args, .as_nobody = as_nobody}, as_nobody ? nobody->built : built_binary());
  const std::vector<std::string> built_tree = describe_tree(w);
  // Moved aside rather than removed, which is slower; links inside keep their text.
  if (::rename(w.c_str(), (dir / "built").c_str()) != 0) {
    ADD_FAILURE() << "cannot move " << w << " aside";
    return Compared{built, deep};
  }
  lay();
  const RunResult tested = run({.args = args, .as_nobody = as_nobody}, as_nobody ? nobody->tested : kestrin_binary());
  EXPECT_EQ(tested.status, built.status);
  EXPECT_EQ(tested.out, built.out);
  EXPECT_EQ(tested.err, built.err);
  EXPECT_EQ(describe_tree(w), built_tree);
  return Compared{built, deep};
}

// Another build of kestrin (the aarch64 one, run under qemu-user, which refuses openat2 so that the
// fallback path runs) must do exactly what this build's binary does: here the seeds that run as root.
TEST(Differential, BinaryUnderTestDoesWhatThisBuildsDoes) {
  if (kestrin_binary() == built_binary()) {
    GTEST_SKIP() << "the binary under test is this build's own (KESTRIN_TEST_BINARY names another to compare)";
  }
  int failed_copies = 0;  // runs that reported a failed copy
  int errors = 0;         // runs that ended with an error
  int deep = 0;           // runs that ended well over a source deeper than the walker keeps open
  // Each seed runs two binaries, one of them perhaps emulated: fewer seeds than against the model.
  for_each_seed(150, [&](unsigned seed) {
    const auto compared = compare_with_built(seed, nullptr);
    if (!compared) return;
    const auto& [built, deep_source] = *compared;
    failed_copies += built.out.find("Failed to ") != std::string::npos;
    errors += built.status != 0;
    deep += deep_source && built.status == 0;
  });
  RecordProperty("failed_copies", failed_copies);
  RecordProperty("errors", errors);
  RecordProperty("deep", deep);
  // The default seeds compare failures, errors and walks that reopen directories too.
  if (std::getenv("KESTRIN_DIFF_SEED") == nullptr && std::getenv("KESTRIN_DIFF_SEEDS") == nullptr) {
    EXPECT_GT(failed_copies, 0);
    EXPECT_GT(errors, 0);
    EXPECT_GT(deep, 0);
  }
}

// The same for the seeds that run as uid 65534, for whom the generated bits deny reading and writing.
TEST(Differential, BinaryUnderTestDoesWhatThisBuildsDoesAsAnUnprivilegedUser) {
  if (kestrin_binary() == built_binary()) {
    GTEST_SKIP() << "the binary under test is this build's own (KESTRIN_TEST_BINARY names another to compare)";
  }
  std::string why_not;
  const auto workspace = NobodyWorkspace::make(why_not);
  if (!workspace) GTEST_SKIP() << why_not;
  const auto built = workspace->reachable(built_binary(), why_not);
  if (!built) GTEST_SKIP() << why_not;
  const AsNobody nobody{*workspace, *built, workspace->kestrin()};
  int compared = 0;
  int failed_copies = 0;  // runs that reported a failed copy
  for_each_seed(150, [&](unsigned seed) {
    const auto result = compare_with_built(seed, &nobody);
    if (!result) return;
    ++compared;
    failed_copies += result->built.out.find("Failed to ") != std::string::npos;
  });
  RecordProperty("compared", compared);
  RecordProperty("failed_copies", failed_copies);
  if (std::getenv("KESTRIN_DIFF_SEED") == nullptr && std::getenv("KESTRIN_DIFF_SEEDS") == nullptr) {
    EXPECT_GT(compared, 0);
    EXPECT_GT(failed_copies, 0);
  }
}

}  // namespace
}  // namespace kestrin::test
