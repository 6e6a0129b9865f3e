"""Lists of copied dotenv files: the expected list's file format, and the walks that read a tree.

A list holds one line per file: the relative path, percent-escaped so that any byte (a newline, a
space, invalid UTF-8) fits on one line, then the octal permission bits, the size and the SHA-1 of the
contents. Every walk
here goes through directory descriptors, never whole paths, so trees deeper than PATH_MAX are read too.
"""

import hashlib
import os
import stat
import urllib.parse

_DIR_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def escape(rel):
    return urllib.parse.quote_from_bytes(rel, safe="/-_.~+@:,=")


def is_env_file_name(name):
    return name == b".env" or (len(name) > 4 and name.startswith(b".env."))


def write(path, records):
    """Writes (relative path, mode, size, sha1) records, sorted by escaped path."""
    lines = sorted(f"{escape(rel)} {mode:04o} {size} {sha1}" for rel, mode, size, sha1 in records)
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))


def read(path):
    """Returns {escaped path: (mode, size, sha1)}."""
    records = {}
    with open(path) as f:
        for line in f:
            rel, mode, size, sha1 = line.split()
            records[rel] = (int(mode, 8), int(size), sha1)
    return records


class _Dir:
    __slots__ = ("fd", "waiting")

    def __init__(self, fd):
        self.fd = fd
        self.waiting = 0


def walk_tree(root, descend=lambda rel, depth: True):
    """Yields (relative directory, its descriptor, its entries, depth) depth-first, links never
    followed. A directory stays open only while it is read or children of it wait to be read, so
    wide trees do not run out of descriptors. `descend(rel, depth)` can keep a subdirectory out."""
    top = _Dir(os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC))
    stack = [(None, b"", b"", 0)]
    while stack:
        parent, name, rel, depth = stack.pop()
        node = top
        if parent is not None:
            node = _Dir(os.open(name, _DIR_FLAGS, dir_fd=parent.fd))
            parent.waiting -= 1
            if parent.waiting == 0:
                os.close(parent.fd)
        with os.scandir(node.fd) as it:
            entries = list(it)
        yield rel, node.fd, entries, depth
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                child = os.fsencode(entry.name)
                child_rel = rel + b"/" + child if rel else child
                if descend(child_rel, depth + 1):
                    stack.append((node, child, child_rel, depth + 1))
                    node.waiting += 1
        if node.waiting == 0:
            os.close(node.fd)


def _contents(dir_fd, name):
    fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK, dir_fd=dir_fd)
    try:
        chunks = []
        while chunk := os.read(fd, 1 << 20):
            chunks.append(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


class Scan:
    """What an independent walk of a source tree finds: its entry count, the directories a copy walks
    (with their depths), each directory's names, and the dotenv files a copy must produce."""

    def __init__(self):
        self.entries = 0
        self.dirs = []
        self.names = {}
        self.expected = {}   # relative path -> (mode, contents)


def scan(root):
    root = os.fsencode(root)
    result = Scan()
    for rel, fd, entries, depth in walk_tree(root):
        result.entries += len(entries)
        result.names[rel] = {os.fsencode(e.name) for e in entries}
        # Only .git and worktrees directly below the root are skipped; links are never entered.
        if rel.split(b"/")[0] in (b".git", b"worktrees"):
            continue
        if rel:
            result.dirs.append((rel, depth))
        for entry in entries:
            name = os.fsencode(entry.name)
            if not is_env_file_name(name) or entry.is_dir(follow_symlinks=False):
                continue
            try:
                st = entry.stat(follow_symlinks=True)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode):
                result.expected[rel + b"/" + name if rel else name] = (stat.S_IMODE(st.st_mode), _contents(fd, name))
    return result


class Actual:
    """The files found in a copy's target: {escaped path: (mode, size, sha1)}, and the entries that
    are neither files nor directories (a copy must make regular files, not links)."""

    def __init__(self):
        self.files = {}
        self.wrong_type = []


def read_target(root):
    result = Actual()
    if not os.path.isdir(root):
        return result
    for rel, fd, entries, _ in walk_tree(os.fsencode(root)):
        for entry in entries:
            name = os.fsencode(entry.name)
            path = escape(rel + b"/" + name if rel else name)
            st = entry.stat(follow_symlinks=False)
            if stat.S_ISDIR(st.st_mode):
                continue
            if not stat.S_ISREG(st.st_mode):
                result.wrong_type.append(path)
                continue
            contents = _contents(fd, name)
            result.files[path] = (stat.S_IMODE(st.st_mode), len(contents), hashlib.sha1(contents).hexdigest())
    return result
