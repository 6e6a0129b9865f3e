// Differential test: random small trees and location lists, run through the real binary and through
// a deliberately simple model of what a run must copy, compared file by file. A failing seed is
// printed; KESTRIN_DIFF_SEED=N replays just that one, KESTRIN_DIFF_SEEDS=N sets how many run.
#include "support/fs.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
  enum class Link { to_path, dangling, loop } link = Link::to_path;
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

  std::unique_ptr<Node> tree() {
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

private:
  void fill(Node& dir, const Path& here, int depth) {
    const int count = pick(depth == 0 ? 8 : 5);
    for (int i = 0; i < count; ++i) {
      const int kind = pick(10);
      auto node = std::make_unique<Node>();
      std::string name;
      Path child = here;
      if (kind < 3 && depth < 3) {
        name = kDirNames[static_cast<std::size_t>(pick(static_cast<int>(kDirNames.size())))];
        if (dir.children.count(name)) continue;
        child.push_back(name);
        fill(*node, child, depth + 1);
      } else if (kind < 8) {
        name = kFileNames[static_cast<std::size_t>(pick(static_cast<int>(kFileNames.size())))];
        node->kind = Node::Kind::file;
        node->contents = "seeded " + std::to_string(pick(1000)) + "\n";
        node->mode = 0400 | static_cast<unsigned>(pick(0400));
      } else {
        node->kind = Node::Kind::link;
        const int target = pick(4);
        if (target == 0) {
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

TEST(Differential, RandomTreesMatchTheModel) {
  if (const char* one = std::getenv("KESTRIN_DIFF_SEED")) {
    check_seed(static_cast<unsigned>(std::stoul(one)));
    return;
  }
  const char* count = std::getenv("KESTRIN_DIFF_SEEDS");
  const unsigned seeds = count != nullptr ? static_cast<unsigned>(std::stoul(count)) : 300;
  for (unsigned seed = 1; seed <= seeds && !HasFailure(); ++seed) {
    check_seed(seed);
  }
}

}  // namespace
}  // namespace kestrin::test
