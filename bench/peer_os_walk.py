#!/usr/bin/env python3
"""The naive peer: os.walk over the source and shutil.copy2 of every dotenv file into the target.

Usage: peer_os_walk.py SOURCE TARGET
Written the way a script for this job usually is; paths are bytes so that any file name works.
"""

import os
import shutil
import sys


def main():
    source, target = (os.fsencode(os.path.abspath(p)) for p in sys.argv[1:3])
    for dirpath, dirnames, filenames in os.walk(source):
        if dirpath == source:
            dirnames[:] = [d for d in dirnames if d not in (b".git", b"worktrees")]
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != target]
        for name in filenames:
            if name != b".env" and not name.startswith(b".env."):
                continue
            path = os.path.join(dirpath, name)
            if not os.path.isfile(path):
                continue
            destination = os.path.join(target, os.path.relpath(path, source))
            os.makedirs(os.path.dirname(destination), exist_ok=True)
            shutil.copy2(path, destination)


if __name__ == "__main__":
    main()
