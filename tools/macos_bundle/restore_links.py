#!/usr/bin/env python3
"""Turns back into symbolic links the small files that stand for them in a copy of a macOS SDK
made without links (some downloads store each link as a file holding its target's path):

  restore_links.py FOLDER

A framework's Headers, Modules and Versions/Current are links; as files, the compiler finds no
framework header. A file becomes a link when its whole text is a relative path and the link
then leads somewhere; anything else is left as it is."""

import os
import re
import sys

LINK_TEXT = re.compile(rb"[A-Za-z0-9_.+-]+(/[A-Za-z0-9_.+-]+)*")
LONGEST_TARGET = 255


def restore(folder: str) -> int:
    candidates = {}
    for directory, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(directory, name)
            if os.path.islink(path) or os.path.getsize(path) > LONGEST_TARGET:
                continue
            with open(path, "rb") as file:
                text = file.read()
            if LINK_TEXT.fullmatch(text):
                candidates[path] = text
    # All at once: a link's target often passes through another one (Headers through Current).
    for path, text in candidates.items():
        os.remove(path)
        os.symlink(text.decode(), path)
    restored = 0
    for path, text in candidates.items():
        if os.path.exists(path):
            restored += 1
        else:
            os.remove(path)
            with open(path, "wb") as file:
                file.write(text)
    return restored


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(f"{restore(sys.argv[1])} symbolic links restored in {sys.argv[1]}")
