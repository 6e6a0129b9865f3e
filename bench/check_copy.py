#!/usr/bin/env python3
"""Compares a copy's target with the expected list of a tree.

Usage: check_copy.py EXPECTED TARGET [--json OUT]
       check_copy.py --self-test WORKDIR

Prints one line: "ok (N files)" or the counts of missing, extra, wrong-bits, wrong-contents and
wrong-type files with a few examples of each; exits 1 when the target is wrong. --json also writes
the counts to OUT. --self-test damages a correct copy in each of those ways and exits 1 unless every
damage is found, so a checker that passes everything cannot go unnoticed.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import filelist

KINDS = ["missing", "extra", "wrong_bits", "wrong_contents", "wrong_type"]


def compare(expected, actual):
    found = {kind: [] for kind in KINDS}
    for path, (mode, size, sha1) in sorted(expected.items()):
        got = actual.files.get(path)
        if got is None:
            (found["wrong_type"] if path in actual.wrong_type else found["missing"]).append(path)
            continue
        if got[0] != mode:
            found["wrong_bits"].append(f"{path} ({got[0]:04o}, not {mode:04o})")
        if got[1:] != (size, sha1):
            found["wrong_contents"].append(path)
    found["extra"] = sorted(set(actual.files) - set(expected))
    found["wrong_type"] += sorted(p for p in actual.wrong_type if p not in expected)
    return found


def shorten(path, width=70):
    return path if len(path) <= width else "…" + path[-(width - 1):]


def summary(found, expected_count):
    problems = [f"{len(found[k])} {k.replace('_', ' ')} (e.g. {', '.join(shorten(p) for p in found[k][:2])})"
                for k in KINDS if found[k]]
    return "; ".join(problems) if problems else f"ok ({expected_count} files)"


def check(expected_path, target):
    expected = filelist.read(expected_path)
    found = compare(expected, filelist.read_target(target))
    return found, summary(found, len(expected))


def self_test(workdir):
    """Copies a tree's expected files correctly with the limit walker, then damages the copy once per
    kind of fault and demands that the checker names exactly that fault."""
    tree = os.path.join(workdir, "trees", "synthetic-10k")
    expected_path = os.path.join(tree, "expected.txt")
    limit = os.path.join(workdir, "bin", "limit")
    with tempfile.TemporaryDirectory(dir=workdir) as scratch:
        target = os.path.join(scratch, "target")
        subprocess.run([limit, "copy", os.path.join(tree, "src"), target], check=True, stdout=subprocess.DEVNULL)
        found, text = check(expected_path, target)
        if any(found.values()):
            return f"a correct copy was judged wrong: {text}"
        damages = {
            "missing": lambda: os.unlink(os.path.join(target, ".env")),
            "extra": lambda: open(os.path.join(target, "misc", ".env.unexpected"), "w").close(),
            "wrong_bits": lambda: os.chmod(os.path.join(target, ".github", ".env.ci"), 0o777),
            "wrong_contents": lambda: open(os.path.join(target, ".env.example"), "a").write("X=1\n"),
            "wrong_type": lambda: (os.unlink(os.path.join(target, "apps/api/.env.shared")),
                                   os.symlink("../../.env.", os.path.join(target, "apps/api/.env.shared"))),
        }
        for kind, damage in damages.items():
            damage()
            found, text = check(expected_path, target)
            if len(found[kind]) != 1:
                return f"damage of kind {kind} went unnoticed: {text}"
        shutil.rmtree(target)
        if len(check(expected_path, target)[0]["missing"]) != len(filelist.read(expected_path)):
            return "a missing target did not count every file as missing"
    return None


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--self-test":
        failure = self_test(sys.argv[2])
        print(f"checker self-test: {failure or 'ok'}")
        return 1 if failure else 0
    if len(sys.argv) not in (3, 5) or (len(sys.argv) == 5 and sys.argv[3] != "--json"):
        sys.exit(__doc__)
    found, text = check(sys.argv[1], sys.argv[2])
    print(text)
    if len(sys.argv) == 5:
        with open(sys.argv[4], "w") as f:
            json.dump({"summary": text, **{k: len(v) for k, v in found.items()}}, f)
    return 1 if any(found.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
