#!/usr/bin/env python3
"""Builds the benchmark trees and, beside each, the list of files a correct copy must produce.

Usage: make_trees.py WORKDIR NAME...   where NAME is synthetic-10k, synthetic-100k, synthetic-1m,
worktrees-100k, chain-5000, chain-env-1000, chain-env-5000, flat-200k, linux or npm.

Each tree lands in WORKDIR/trees/NAME/src, with WORKDIR/trees/NAME/expected.txt (one line per file the
copy must produce: escaped relative path, octal permission bits, size, SHA-1 of the contents; sorted)
and WORKDIR/trees/NAME/meta.json (entry count and a description); a tree holding registered
worktrees also has WORKDIR/trees/NAME/pruned.txt, their relative paths, one a line. Every synthetic
tree is made from a fixed seed, so two builds give the same names, contents and modes. The expected
list comes from what the builder itself put in the tree; for the two real trees, whose contents come
from a tarball and from `npm ci`, it also takes the dotenv files those already hold, found by an
independent scan here.
"""

import hashlib
import json
import os
import random
import shutil
import stat
import subprocess
import sys

import filelist

MODES = [0o600, 0o640, 0o644, 0o400, 0o660, 0o755, 0o444, 0o604]
DOTENV_NAMES = [
    b".env", b".env.local", b".env.development", b".env.production", b".env.test",
    b".env.production.local", b".env.example", b".env.staging", b".env.ci", b".env.",
]
# Names that look like dotenv files but fail the rule (".env" exactly, or ".env." and anything).
DECOY_NAMES = [
    b".envrc", b".env-local", b".ENV", b"env", b"app.env", b".en", b".env_backup", b".environment",
    b"x.env.local", b".Env.local",
]
WORDS = [
    "core", "utils", "react", "lodash", "parser", "babel", "types", "plugin", "loader", "runtime",
    "compat", "helper", "string", "array", "object", "event", "stream", "buffer", "http", "path",
    "glob", "minimatch", "semver", "chalk", "debug", "color", "ansi", "yargs", "commander", "acorn",
    "terser", "postcss", "esbuild", "rollup", "jest", "mocha", "chai", "sinon", "ws", "mime",
]
STEMS = ["index", "main", "util", "helpers", "types", "constants", "parse", "format", "api", "client",
         "server", "config", "errors", "README", "CHANGELOG", "LICENSE", "package", "module", "view"]
EXTS = [".js", ".js", ".js", ".d.ts", ".mjs", ".cjs", ".json", ".map", ".md", ".ts", ".css"]


class Builder:
    """Creates entries under one root and records the dotenv files a correct copy must produce."""

    def __init__(self, root, seed):
        self.root = os.fsencode(root)
        self.rng = random.Random(seed)
        self.entries = 0
        self.expected = {}        # relative path -> (mode, contents)
        self.dirs = []            # (relative path, depth) of every directory a copy walks into
        self.names = {}           # relative directory -> set of names made there

    def _abs(self, rel):
        return self.root + b"/" + rel if rel else self.root

    def _claim(self, rel):
        parent, _, name = rel.rpartition(b"/")
        taken = self.names.setdefault(parent, set())
        if name in taken:
            raise ValueError(f"duplicate entry {rel!r}")
        taken.add(name)
        self.entries += 1

    def free_name(self, parent, name):
        return name not in self.names.get(parent, ())

    def mkdir(self, rel, walked=True):
        self._claim(rel)
        os.mkdir(self._abs(rel))
        if walked:
            self.dirs.append((rel, rel.count(b"/") + 1))

    def file(self, rel, contents=b"", mode=0o644, expect=False):
        self._claim(rel)
        _write_at(None, self._abs(rel), contents, mode)
        if expect:
            self.expected[rel] = (mode, contents)

    def symlink(self, rel, target, copies_file=None):
        """A link; `copies_file` names the regular file it resolves to when a copy must follow it."""
        self._claim(rel)
        os.symlink(target, self._abs(rel))
        if copies_file is not None:
            self.expected[rel] = self.expected_of(copies_file)

    def expected_of(self, rel):
        if rel in self.expected:
            return self.expected[rel]
        st = os.stat(self._abs(rel))
        with open(self._abs(rel), "rb") as f:
            return (stat.S_IMODE(st.st_mode), f.read())

    def dotenv(self, rel, expect=True):
        size = self.rng.choice([0, 12, 40, 80, 200, 600, 1500, 4000])
        lines = []
        while sum(len(x) for x in lines) < size:
            key = self.rng.choice(["DATABASE_URL", "API_KEY", "PORT", "SECRET", "REDIS_URL", "DEBUG"])
            lines.append(f"{key}_{len(lines)}={self.rng.getrandbits(64):016x}\n".encode())
        self.file(rel, b"".join(lines), self.rng.choice(MODES), expect)

    def plain(self, rel):
        """An ordinary small file of the bulk: mostly empty, like the walk cost it stands for."""
        contents = b"" if self.rng.random() < 0.8 else b"x" * self.rng.randint(1, 300)
        self.file(rel, contents, 0o644)

    def write_outputs(self, out_dir, description):
        records = []
        for rel, (mode, contents) in self.expected.items():
            records.append((rel, mode, len(contents), hashlib.sha1(contents).hexdigest()))
        filelist.write(os.path.join(out_dir, "expected.txt"), records)
        meta = {"entries": self.entries, "expected_files": len(records), "description": description}
        with open(os.path.join(out_dir, "meta.json"), "w") as f:
            json.dump(meta, f, indent=1)


def pruned_places(b, top=b""):
    """The top-level .git and worktrees directories, each holding dotenv files a copy must skip."""
    j = (lambda name: top + b"/" + name) if top else (lambda name: name)
    b.mkdir(j(b".git"), walked=False)
    for name in [b"HEAD", b"config", b"description", b"index", b"packed-refs"]:
        b.file(j(b".git/" + name), b"ref: refs/heads/main\n")
    for sub in [b"hooks", b"info", b"refs", b"refs/heads", b"logs", b"objects", b"modules", b"modules/lib"]:
        b.mkdir(j(b".git/" + sub), walked=False)
    for i in range(16):
        d = j(b".git/objects/%02x" % (i * 16))
        b.mkdir(d, walked=False)
        for k in range(3):
            b.file(d + b"/%038x" % (i * 1000 + k), b"blob")
    b.dotenv(j(b".git/.env"), expect=False)
    b.dotenv(j(b".git/modules/lib/.env.local"), expect=False)
    b.mkdir(j(b"worktrees"), walked=False)
    for wt in [b"feature-a", b"feature-b"]:
        b.mkdir(j(b"worktrees/" + wt), walked=False)
        b.mkdir(j(b"worktrees/" + wt + b"/apps"), walked=False)
        b.dotenv(j(b"worktrees/" + wt + b"/.env"), expect=False)
        b.dotenv(j(b"worktrees/" + wt + b"/apps/.env.production"), expect=False)
        b.file(j(b"worktrees/" + wt + b"/gitdir"), b"../.git\n")


def special_cases(b):
    """The cases a copy most often gets wrong, placed once in every synthetic tree."""
    b.dotenv(b".env")
    b.dotenv(b".env.example")
    b.dotenv(b".env.")
    for name in [b".envrc", b".env-local", b".ENV", b".gitignore"]:
        b.file(name, b"x\n")
    b.mkdir(b".github")
    b.dotenv(b".github/.env.ci")
    b.mkdir(b".github/workflows")
    b.file(b".github/workflows/ci.yml", b"on: push\n")
    # A directory whose name passes the rule is no candidate; the .env inside it is.
    b.mkdir(b".env.d")
    b.dotenv(b".env.d/.env")
    b.file(b".env.d/README", b"x\n")
    b.mkdir(b"config")
    b.mkdir(b"config/.env.local")
    b.file(b"config/.env.local/settings.json", b"{}\n")
    b.dotenv(b"config/.env.production")
    # Only the top-level worktrees and .git are skipped: these are searched.
    b.mkdir(b"apps")
    b.mkdir(b"apps/web")
    b.mkdir(b"apps/web/worktrees")
    b.dotenv(b"apps/web/worktrees/.env")
    b.dotenv(b"apps/web/.env.local")
    b.mkdir(b"vendor")
    b.mkdir(b"vendor/nested-repo")
    b.mkdir(b"vendor/nested-repo/.git")
    b.dotenv(b"vendor/nested-repo/.git/.env.vendored")
    b.file(b"vendor/nested-repo/.gitmodules", b"x\n")
    b.mkdir(b"vendor/linked-worktree")
    b.file(b"vendor/linked-worktree/.git", b"gitdir: ../../.git/worktrees/feature-a\n")
    # Links: to a dotenv file (copied as a regular file with the target's bits), to a directory
    # (never entered), dangling, and a loop.
    b.mkdir(b"apps/api")
    b.symlink(b"apps/api/.env.shared", b"../../.env", copies_file=b".env")
    b.symlink(b"apps/api/.env.local", b"../web/.env.local", copies_file=b"apps/web/.env.local")
    b.symlink(b"apps/api/.env.dirlink", b"../../config")
    b.symlink(b"apps/api/.env.dangling", b"does-not-exist")
    b.symlink(b"apps/api/.env.loop", b".env.loop")
    b.symlink(b"apps/api/README.link", b"../../.gitignore")
    b.symlink(b"linked-web", b"apps/web")
    # Names that are not valid UTF-8, or hold a space or a newline.
    b.mkdir(b"misc")
    b.dotenv(b"misc/.env.caf\xe9")
    b.dotenv(b"misc/.env.with space")
    b.dotenv(b"misc/.env.new\nline")
    b.dotenv(b"misc/.env.\xff\xfe")
    # A bigger file, so the copy is not all tiny files.
    b.file(b"misc/.env.large", bytes(b.rng.getrandbits(8) for _ in range(256 * 1024)), 0o640, expect=True)
    for name in DECOY_NAMES:
        if b.free_name(b"misc", name):
            b.file(b"misc/" + name, b"x\n")


def fill(b, rel, depth, budget, max_depth):
    """Spends `budget` entries on files and subdirectories below the existing directory `rel`."""
    spent = 0
    nfiles = min(budget, b.rng.randint(1, 14))
    for i in range(nfiles):
        b.plain(rel + b"/%s-%d%s" % (b.rng.choice(STEMS).encode(), i, b.rng.choice(EXTS).encode()))
    spent += nfiles
    if depth >= max_depth - 1:
        return spent
    left = budget - spent
    nsub = min(left, b.rng.randint(0, 4) if left > 3 else left)
    for i in range(nsub):
        # An uneven split of what is left; the last subdirectory takes the rest.
        share = left
        if i < nsub - 1:
            share = max(1, min(left, int(left // (nsub - i) * b.rng.uniform(0.3, 1.7))))
        name = rel + b"/%s%d" % (b.rng.choice(["lib", "dist", "src", "esm", "cjs", "build", "types"]).encode(), i)
        b.mkdir(name)
        left -= 1
        used = fill(b, name, depth + 1, share - 1, max_depth) if share > 1 else 0
        left -= used
        spent += 1 + used
        if left <= 0:
            break
    return spent


def package(b, node_modules, depth, budget, serial):
    """One installed package below `node_modules` (at `depth`): metadata, code tree, maybe its own
    node_modules. Returns the entries spent."""
    word = b.rng.choice(WORDS)
    spent = 0
    parent = node_modules
    if b.rng.random() < 0.2:
        scope = b"%s/@%s" % (node_modules, word.encode())
        if b.free_name(node_modules, b"@" + word.encode()):
            b.mkdir(scope)
            spent += 1
        parent, depth = scope, depth + 1
    pkg = b"%s/%s-%d" % (parent, b.rng.choice(WORDS).encode(), serial)
    b.mkdir(pkg)
    spent += 1
    for name in [b"package.json", b"README.md", b"LICENSE", b"index.js"][: max(1, min(4, budget - spent))]:
        b.plain(pkg + b"/" + name)
        spent += 1
    if depth + 1 < 8 and budget - spent > 30 and b.rng.random() < 0.15:
        nested = pkg + b"/node_modules"
        b.mkdir(nested)
        spent += 1
        for k in range(b.rng.randint(1, 3)):
            if budget - spent < 10:
                break
            spent += package(b, nested, depth + 2, (budget - spent) // 2, serial * 10 + k)
    if budget - spent > 1:
        code = pkg + b"/" + b.rng.choice([b"lib", b"dist", b"src", b"build"])
        b.mkdir(code)
        spent += 1 + fill(b, code, depth + 2, budget - spent - 1, 12)
    return spent


def overlay_dotenv(b, count):
    """Scatters `count` dotenv files, with decoys and links beside some, over directories of varied
    depth (a file at most 12 levels down)."""
    by_depth = {}
    for rel, depth in b.dirs:
        if depth <= 11:
            by_depth.setdefault(depth, []).append(rel)
    depths = sorted(by_depth)
    made = 0
    while made < count:
        parent = b.rng.choice(by_depth[b.rng.choice(depths)])
        name = b.rng.choice(DOTENV_NAMES)
        if not b.free_name(parent, name):
            continue
        b.dotenv(parent + b"/" + name)
        made += 1
        roll = b.rng.random()
        if roll < 0.2:
            decoy = b.rng.choice(DECOY_NAMES)
            if b.free_name(parent, decoy):
                b.file(parent + b"/" + decoy, b"decoy\n")
        elif roll < 0.25 and b.free_name(parent, b".env.linked"):
            b.symlink(parent + b"/.env.linked", name, copies_file=parent + b"/" + name)
            made += 1


def synthetic(root, entries, seed):
    """A synthetic monorepo of about `entries` entries under `root`; returns its builder."""
    b = Builder(root, seed)
    pruned_places(b)
    special_cases(b)
    dotenv_count = {10_000: 200, 100_000: 300, 1_000_000: 500}[entries]
    homes = [b"node_modules"]
    b.mkdir(b"node_modules")
    b.mkdir(b"packages")
    for app in [b"apps/web", b"apps/api", b"apps/admin", b"apps/worker"]:
        if b.free_name(b"apps", app.split(b"/")[1]):
            b.mkdir(app)
    for pkg in [b"ui", b"core", b"utils", b"config", b"eslint-config", b"tsconfig"]:
        b.mkdir(b"packages/" + pkg)
    for place in [b"apps/web", b"apps/api", b"apps/admin", b"apps/worker"] + \
            [b"packages/" + p for p in [b"ui", b"core", b"utils", b"config"]]:
        b.mkdir(place + b"/src")
        fill(b, place + b"/src", 3, 40 if entries < 100_000 else 400, 12)
        b.mkdir(place + b"/node_modules")
        homes.append(place + b"/node_modules")
    serial = 0
    target = entries - dotenv_count - dotenv_count // 10
    while b.entries < target:
        home = homes[0] if b.rng.random() < 0.6 else b.rng.choice(homes)
        size = int(min(max(5, b.rng.lognormvariate(3.2, 1.2)), 3000, target - b.entries + 5))
        serial += 1
        package(b, home, home.count(b"/") + 1, size, serial)
    overlay_dotenv(b, dotenv_count - len(b.expected))
    return b


def build_synthetic(root, out_dir, entries, seed):
    b = synthetic(root, entries, seed)
    b.write_outputs(out_dir, f"synthetic monorepo, seed {seed}: node_modules fan-out, depth up to 12")


# Where tools that run one task per worktree keep their worktrees: inside the main one.
NESTED_WORKTREES = [b".worktrees/feature-1", b".worktrees/feature-2", b".worktrees/review",
                    b"tools/agents/worktrees/agent-1"]


def build_worktrees(root, out_dir):
    """The 100k synthetic tree as a main worktree holding four registered linked worktrees of the
    same tree. The main worktree is synthetic-100k exactly (same seed, built first), so the copy
    must be the same as that tree's. The registry is written as git writes it, with the relative
    paths of worktree.useRelativePaths so that the tree can move, rather than by running git over
    500k files: the main .git/worktrees/ID holds gitdir, commondir and HEAD, and each worktree a
    .git file naming its entry."""
    b = synthetic(root, 100_000, 100)
    for rel in NESTED_WORKTREES:
        parent = rel.rsplit(b"/", 1)[0]
        made = b""
        for name in parent.split(b"/"):
            made = made + b"/" + name if made else name
            if b.free_name(made.rpartition(b"/")[0], name):
                b.mkdir(made)
        b.mkdir(rel)
        nested = synthetic(os.path.join(root, os.fsdecode(rel)), 100_000, 100)
        # A linked worktree has a .git file, not the directory the builder made.
        subprocess.run(["rm", "-rf", os.path.join(root, os.fsdecode(rel), ".git")], check=True)
        entry = b".git/worktrees/" + rel.rsplit(b"/", 1)[1]
        up = b"/".join([b".."] * (rel.count(b"/") + 1))
        os.makedirs(os.path.join(b.root, entry))
        for name, contents in [(b"gitdir", b"../../../" + rel + b"/.git\n"), (b"commondir", b"../..\n"),
                               (b"HEAD", b"ref: refs/heads/" + rel.rsplit(b"/", 1)[1] + b"\n")]:
            _write_at(None, os.path.join(b.root, entry, name), contents, 0o644)
        _write_at(None, os.path.join(b.root, rel, b".git"), b"gitdir: " + up + b"/" + entry + b"\n", 0o644)
    # Every entry counts, those of the worktrees a copy leaves out too.
    b.entries = sum(len(entries) for _, _, entries, _ in filelist.walk_tree(b.root))
    with open(os.path.join(out_dir, "pruned.txt"), "wb") as f:
        f.write(b"".join(rel + b"\n" for rel in NESTED_WORKTREES))
    b.write_outputs(out_dir, "synthetic-100k as a main worktree holding 4 registered worktrees of the same tree "
                    "(.worktrees/feature-1, .worktrees/feature-2, .worktrees/review, tools/agents/worktrees/agent-1)")


def build_chain(root, out_dir, depth=5000, every_level=False):
    """A chain of nested directories, each with one ordinary file, and a .env at a few levels or,
    with `every_level`, at every one, so that each copy lands one directory deeper than the last."""
    b = Builder(root, 5000)
    pruned_places(b)
    dotenv_at = set(range(1, depth + 1)) if every_level else {1, 10, 100, 700, 1000, 2500, 4999, depth}
    fd = os.open(b.root, os.O_RDONLY | os.O_DIRECTORY)
    rel = b""
    try:
        for level in range(1, depth + 1):
            name = b"level-%04d" % level
            rel = rel + b"/" + name if rel else name
            os.mkdir(name, dir_fd=fd)
            b.entries += 1
            child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = child
            _write_at(fd, b"index.js", b"", 0o644)
            b.entries += 1
            if level in dotenv_at:
                mode = MODES[level % len(MODES)]
                contents = b"LEVEL=%d\n" % level
                _write_at(fd, b".env", contents, mode)
                b.entries += 1
                b.expected[rel + b"/.env"] = (mode, contents)
    finally:
        os.close(fd)
    where = "a .env at every level" if every_level else f"{len(dotenv_at)} .env files along it"
    b.write_outputs(out_dir, f"a chain of {depth} nested directories (paths to ~{11 * depth} bytes), {where}")


def _write_at(dir_fd, name, contents, mode):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=dir_fd)
    try:
        if contents:
            os.write(fd, contents)
        os.fchmod(fd, mode)
    finally:
        os.close(fd)


def build_flat(root, out_dir, files=200_000):
    """One directory of `files` entries, a hundred of them dotenv files."""
    b = Builder(root, 200)
    pruned_places(b)
    b.dotenv(b".env")
    for i in range(98):
        b.dotenv(b".env.%d" % i)
    while b.entries < files:
        b.file(b"file-%07d.txt" % b.entries)
    b.write_outputs(out_dir, f"one flat directory of {files} files")


def overlay_real_tree(b, count):
    """Adds the pruned places and `count` dotenv files (with their decoys) to an existing tree, and
    takes in the dotenv files it held already."""
    found = filelist.scan(b.root)
    b.entries = found.entries
    b.dirs = found.dirs
    b.names = found.names
    b.expected.update(found.expected)
    pruned_places(b)
    overlay_dotenv(b, count)


def build_linux(root, out_dir):
    tarballs = sorted(f for f in os.listdir("/usr/src") if f.startswith("linux-source-") and f.endswith(".tar.xz"))
    if not tarballs:
        sys.exit("make_trees: no /usr/src/linux-source-*.tar.xz (install the linux-source package)")
    subprocess.run(["tar", "-xJf", "/usr/src/" + tarballs[-1], "-C", root, "--strip-components=1"], check=True)
    b = Builder(root, 61)
    overlay_real_tree(b, 300)
    b.write_outputs(out_dir, f"Linux kernel source ({tarballs[-1]}) with 300 dotenv files added")


def build_npm(root, out_dir):
    if not shutil.which("npm"):
        sys.exit("make_trees: npm is not installed (Debian's nodejs and npm packages bring it)")
    here = os.path.dirname(os.path.abspath(__file__))
    shutil.copytree(os.path.join(here, "npm"), root, dirs_exist_ok=True)
    subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"],
                   cwd=root, check=True, stdout=subprocess.DEVNULL)
    b = Builder(root, 77)
    overlay_real_tree(b, 300)
    b.write_outputs(out_dir, "JavaScript monorepo: npm workspaces, node_modules from `npm ci` of bench/npm")


BUILDERS = {
    "synthetic-10k": lambda r, o: build_synthetic(r, o, 10_000, 10),
    "synthetic-100k": lambda r, o: build_synthetic(r, o, 100_000, 100),
    "synthetic-1m": lambda r, o: build_synthetic(r, o, 1_000_000, 1000),
    "worktrees-100k": build_worktrees,
    "chain-5000": build_chain,
    "chain-env-1000": lambda r, o: build_chain(r, o, 1000, every_level=True),
    "chain-env-5000": lambda r, o: build_chain(r, o, 5000, every_level=True),
    "flat-200k": build_flat,
    "linux": build_linux,
    "npm": build_npm,
}


def main():
    if len(sys.argv) < 3 or any(n not in BUILDERS for n in sys.argv[2:]):
        sys.exit(f"usage: make_trees.py WORKDIR {{{','.join(BUILDERS)}}}...")
    os.umask(0o022)
    for name in sys.argv[2:]:
        out_dir = os.path.join(sys.argv[1], "trees", name)
        if os.path.exists(out_dir):
            subprocess.run(["rm", "-rf", out_dir], check=True)
        root = os.path.join(out_dir, "src")
        os.makedirs(root)
        BUILDERS[name](root, out_dir)


if __name__ == "__main__":
    main()
