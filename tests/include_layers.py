#!/usr/bin/env python3
"""Fails when a folder of the module includes a folder above it.

Dependencies point one way, down the order in which data flows: ORDER lists
the module's folders from the bottom up, and a file may include its own
folder and the folders before it only. The helper executable includes only
the helper's side of the module. A folder missing from ORDER fails too, so
that a new one is placed in the order when it is made. The callers on top
(tools/, the C interface in capi/) may include any folder of the module,
and nothing in the module includes them.

Usage: include_layers.py <source root>
"""

import re
import sys
from pathlib import Path

# From the bottom up.
ORDER = [
    "common",
    "platform",
    "json",
    "documents",
    "paths",
    "hash",
    "apply",
    # The client's pieces.
    "zip",
    "index",
    "signing",
    "delta",
    "download",
    "prepare",
    # The client's update flow, and the studio's side.
    "client",
    "pack",
]
# NEEDSWORK: common and platform include each other (path texts, the clock
# and command lines one way, file and text conversions the other); which of
# them belongs below is undecided, so both ways are let through.
INCLUDE_EACH_OTHER = {("common", "platform"), ("platform", "common")}
HELPER_MAY_INCLUDE = {"common", "platform", "json", "documents", "paths", "apply"}

INCLUDE = re.compile(r'^\s*#\s*include\s*["<]updater/([^/">]+)/')
CALLER = re.compile(r'^\s*#\s*include\s*["<]((?:tools|capi)/[^">]*|kovrel_update\.h)[">]')
SOURCE_SUFFIXES = {".h", ".cpp"}


def rank_of(folder):
    return ORDER.index(folder) if folder in ORDER else None


def included_folders(path):
    with open(path, encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def check(root):
    failures = []
    checked = 0
    for path in sorted((root / "updater").rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES:
            continue
        folder = path.relative_to(root / "updater").parts[0]
        here = rank_of(folder)
        if here is None:
            failures.append(f"{path.relative_to(root)}: folder '{folder}' is not in ORDER")
            continue
        checked += 1
        with open(path, encoding="utf-8") as text:
            for number, line in enumerate(text, 1):
                match = CALLER.match(line)
                if match:
                    failures.append(f"{path.relative_to(root)}:{number}: the module includes its caller "
                                    f"'{match.group(1)}'")
        for number, other in included_folders(path):
            if other == folder or (folder, other) in INCLUDE_EACH_OTHER:
                continue
            there = rank_of(other)
            if there is None or there >= here:
                failures.append(f"{path.relative_to(root)}:{number}: '{folder}' includes '{other}', "
                                "which is not below it")
    for path in sorted((root / "helper").rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES:
            continue
        checked += 1
        for number, other in included_folders(path):
            if other not in HELPER_MAY_INCLUDE:
                failures.append(f"{path.relative_to(root)}:{number}: the helper includes '{other}', "
                                "a part of the module it does not link")
    return checked, failures


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    checked, failures = check(Path(sys.argv[1]))
    for failure in failures:
        print(failure)
    if failures:
        print(f"include layers: {len(failures)} problem(s) in {checked} files")
        return 1
    if checked == 0:
        print("include layers: no source files found")
        return 1
    print(f"include layers: {checked} files, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
