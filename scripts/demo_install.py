#!/usr/bin/env python3
"""Sample builds and installations for the demo: three builds of a small game
as a studio has them, and players' installations of the two older ones.

    demo_install.py make  ROOT GAME_EXE      # writes the builds and the installations
    demo_install.py check ROOT [INSTALL]     # compares, prints a summary
    demo_install.py damage ROOT              # changes one installed file, deletes another

ROOT/builds/1040   a build two releases back: a third of the files and the
                   pack file differ from build 1041
ROOT/builds/1041   the previous build
ROOT/builds/1042   the new build: files changed, added and removed, a new
                   root init.lua, non-ASCII names, and a 40 MiB pack file
                   changed in four places with 256 KiB inserted (a delta)
ROOT/install       the player's installation of build 1041, with the game,
                   mydata/state.json and the player's own mydata/settings.ini
ROOT/install-1040  a player's installation of build 1040, made the same way

The bundles, the manifest and the apply plan are made by kovrel-update-tool
pack and update, as a studio and a client make them.
"""
import json
import os
import random
import shutil
import sys

OLDER, OLD, NEW = 1040, 1041, 1042
PLAYER_SETTINGS = b"volume=7\n"


def payload(rng, name, build):
    size = rng.randint(200, 6000)
    head = ("%s build %d\n" % (name, build)).encode()
    # Half of the files are text that deflates, half noise that is stored.
    if rng.random() < 0.5:
        return head + (head * (size // len(head)))
    return head + bytes(rng.getrandbits(8) for _ in range(size))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def builds(rng):
    names = ["data/items/item%03d.bin" % i for i in range(160)]
    names += ["maps/zone%02d/tiles.bin" % i for i in range(40)]
    names += ["scripts/quest%03d.lua" % i for i in range(90)]
    names += ["init.lua", "scripts/init.lua", "maps/h\u00f6hle/\u5730\u56f3.bin"]
    old = {name: payload(rng, name, OLD) for name in names}
    old["data/obsolete/old_items.bin"] = b"old items"
    old["maps/retired.map"] = b"retired map"
    new = dict(old)
    del new["data/obsolete/old_items.bin"]
    del new["maps/retired.map"]
    # Most files change, a few stay, some are new.
    for name in names:
        if rng.random() < 0.8:
            new[name] = payload(rng, name, NEW)
    for i in range(12):
        new["sounds/voice/line%02d.ogg" % i] = payload(rng, "voice %d" % i, NEW)
    new["init.lua"] = b"-- build 1042: loaded after every other file\n"
    # One large pack file that changed in a few places, with 256 KiB
    # inserted: it goes as a delta of a few hundred KiB.
    pak_rng = random.Random(1041)
    pak = bytearray(pak_rng.randbytes(40 << 20))
    old["data/world.pak"] = bytes(pak)
    for offset in (3 << 20, 17 << 20, 29 << 20, 38 << 20):
        pak[offset:offset + 65536] = pak_rng.randbytes(65536)
    new["data/world.pak"] = bytes(pak[:21 << 20]) + pak_rng.randbytes(256 << 10) + bytes(pak[21 << 20:])
    # Two releases back: the same files, a third of them and the pack file
    # as they were then.
    older = dict(old)
    for name in names:
        if rng.random() < 0.33:
            older[name] = payload(rng, name, OLDER)
    older_pak = bytearray(old["data/world.pak"])
    older_pak[9 << 20:(9 << 20) + 65536] = pak_rng.randbytes(65536)
    older["data/world.pak"] = bytes(older_pak)
    return older, old, new


def write_installation(path, files, build, game_exe):
    for name, data in files.items():
        write(os.path.join(path, name), data)
    write(os.path.join(path, "mydata", "settings.ini"), PLAYER_SETTINGS)
    with open(os.path.join(path, "mydata", "state.json"), "w") as f:
        json.dump({"installed_build": build, "verified_build": build, "last_full_check": "",
                   "platform": "win32", "mapcache_content_id": ""}, f)
    shutil.copy(game_exe, os.path.join(path, "Kovrel Game.exe"))  # keeps the execute bit


def make(root, game_exe):
    rng = random.Random(7)
    shutil.rmtree(root, ignore_errors=True)
    older, old, new = builds(rng)
    for build, files in ((OLDER, older), (OLD, old), (NEW, new)):
        for name, data in files.items():
            write(os.path.join(root, "builds", str(build), name), data)
    # A studio file under the player's directory: pack leaves it out.
    write(os.path.join(root, "builds", str(NEW), "mydata", "settings.ini"), b"volume=11\n")
    write_installation(os.path.join(root, "install"), old, OLD, game_exe)
    write_installation(os.path.join(root, "install-%d" % OLDER), older, OLDER, game_exe)


def tree(root, skip=()):
    files = {}
    for d, _, names in os.walk(root):
        for n in names:
            rel = os.path.relpath(os.path.join(d, n), root).replace(os.sep, "/")
            if not rel.startswith(skip):
                with open(os.path.join(d, n), "rb") as f:
                    files[rel] = f.read()
    return files


def check(root, install_name="install"):
    install = os.path.join(root, install_name)
    updater = os.path.join(install, "mydata")
    expected = tree(os.path.join(root, "builds", str(NEW)), ("mydata/",))
    actual = tree(install, ("mydata/", "Kovrel Game.exe", "game_started.txt"))
    problems = []
    for name in sorted(set(expected) | set(actual)):
        if name not in actual:
            problems.append("missing: " + name)
        elif name not in expected:
            problems.append("should be gone: " + name)
        elif actual[name] != expected[name]:
            problems.append("differs from build %d: %s" % (NEW, name))
    with open(os.path.join(updater, "settings.ini"), "rb") as f:
        if f.read() != PLAYER_SETTINGS:
            problems.append("the player's mydata/settings.ini was changed")
    for leftover in ("staging", "apply_plan.json", "apply.lock"):
        if os.path.exists(os.path.join(updater, leftover)):
            problems.append("left behind: mydata/" + leftover)
    # The bundle the update downloaded, its ".part" and validator are the
    # apply's to remove.
    downloads = os.path.join(updater, "downloads")
    used = [n for n in os.listdir(downloads) if "-from-" in n] if os.path.isdir(downloads) else []
    problems += ["left behind: mydata/downloads/" + n for n in used]
    started = os.path.exists(os.path.join(install, "game_started.txt"))
    if not started:
        problems.append("the game was not restarted")
    with open(os.path.join(updater, "state.json")) as f:
        state = json.load(f)
    if state.get("installed_build") != NEW:
        problems.append("state.json does not name build %d" % NEW)
    print("installation equals build %d byte for byte: %s; player's settings untouched; "
          "state.json names build %s; game %s"
          % (NEW, "yes" if not any(p.startswith(("missing", "should", "differs")) for p in problems) else "NO",
             state.get("installed_build"), "restarted" if started else "NOT restarted"))
    for p in problems:
        print("PROBLEM: " + p)
    return 1 if problems else 0


def damage(root):
    """What a disk error or an over-eager virus scanner does: a byte of one
    file changed (its size kept) and another file gone."""
    install = os.path.join(root, "install")
    files = sorted(n for n in tree(install, ("mydata/", "Kovrel Game.exe", "game_started.txt")) if n != "init.lua")
    changed, deleted = files[0], files[-1]
    path = os.path.join(install, changed)
    with open(path, "r+b") as f:
        first = f.read(1)
        f.seek(0)
        f.write(bytes([(first[0] if first else 0) ^ 0xFF]))
    os.remove(os.path.join(install, deleted))
    print("damaged: %s; deleted: %s" % (changed, deleted))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    elif len(sys.argv) in (3, 4) and sys.argv[1] == "check":
        sys.exit(check(*sys.argv[2:]))
    elif len(sys.argv) == 3 and sys.argv[1] == "damage":
        damage(sys.argv[2])
    else:
        sys.exit(__doc__)
