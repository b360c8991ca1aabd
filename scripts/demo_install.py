#!/usr/bin/env python3
"""Sample installation for the demo: an old build of a small game, two zip
bundles of a new build, and the plan a client would hand to the helper.

    demo_install.py make  ROOT STYLE GAME_EXE   # STYLE: windows or posix
    demo_install.py check ROOT                  # compares, prints a summary

ROOT/install       the installed old build (with a protected mydata/ entry)
ROOT/downloads     bundle1.zip, bundle2.zip and a leftover .part file
ROOT/plan.json     the client's plan (paths in the style the helper expects)
"""
import json
import os
import random
import shutil
import sys
import zipfile
import zlib

BUILD = 1042


def crc_text(data):
    return "%08x" % (zlib.crc32(data) & 0xFFFFFFFF)


def payload(rng, name, build):
    size = rng.randint(200, 6000)
    head = ("%s build %d\n" % (name, build)).encode()
    return head + bytes(rng.getrandbits(8) for _ in range(size))


def plan_path(path, style):
    path = os.path.abspath(path)
    return "Z:" + path if style == "windows" else path


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make(root, style, game_exe):
    rng = random.Random(7)
    shutil.rmtree(root, ignore_errors=True)
    install = os.path.join(root, "install")
    downloads = os.path.join(root, "downloads")
    os.makedirs(downloads)

    # Bundle 1: data and maps; bundle 2: scripts, the root init.lua, a file
    # under the protected mydata/ tree (never installed), and a removal.
    bundle1 = {"data/items/item%03d.bin" % i: None for i in range(160)}
    bundle1.update({"maps/zone%02d/tiles.bin" % i: None for i in range(40)})
    bundle2 = {"scripts/quest%03d.lua" % i: None for i in range(90)}
    bundle2.update({"init.lua": None, "scripts/init.lua": None, "mydata/settings.ini": None})

    new_files = {}
    for files in (bundle1, bundle2):
        for name in files:
            data = payload(rng, name, BUILD)
            files[name] = crc_text(data)
            new_files[name] = data

    # The old build: every file with older content, two files the update
    # removes, the game executable and the player's own settings.
    for name in new_files:
        write(os.path.join(install, name), payload(rng, name, BUILD - 1))
    write(os.path.join(install, "data/obsolete/old_items.bin"), b"old items")
    write(os.path.join(install, "maps/retired.map"), b"retired map")
    write(os.path.join(install, "mydata/settings.ini"), b"volume=7\n")
    shutil.copy(game_exe, os.path.join(install, "Kovrel Game.exe"))  # keeps the execute bit

    for index, files in ((1, bundle1), (2, bundle2)):
        with zipfile.ZipFile(os.path.join(downloads, "bundle%d.zip" % index), "w",
                             zipfile.ZIP_DEFLATED) as z:
            z.writestr("scripts/" if index == 2 else "data/", b"")  # a directory entry
            for name in sorted(files):
                z.writestr(name, new_files[name])
    write(os.path.join(downloads, "bundle2.zip.part"), b"partial download")

    updater = os.path.join(install, "mydata")

    def bundle(index, files, removed):
        zip_path = os.path.join(downloads, "bundle%d.zip" % index)
        with open(zip_path, "rb") as f:
            data = f.read()
        return {"file": "bundle%d.zip" % index, "checksum": crc_text(data), "hash_algorithm": "crc32",
                "size_bytes": len(data), "mode": "patch", "from_build": BUILD - 1, "to_build": BUILD,
                "min_files_threshold": 0, "files": files, "removed": removed}

    plan = {
        "install_dir": plan_path(install, style),
        "updater_dir": plan_path(updater, style),
        "staging_dir": plan_path(os.path.join(updater, "staging"), style),
        "target_exe": plan_path(os.path.join(install, "Kovrel Game.exe"), style),
        "downloaded_bundles": [plan_path(os.path.join(downloads, "bundle%d.zip" % i), style) for i in (1, 2)],
        "bundles": [bundle(1, bundle1, ["data/obsolete/old_items.bin"]),
                    bundle(2, bundle2, ["maps/retired.map", "mydata/settings.ini"])],
        "build_number": BUILD, "platform": "win32", "mapcache_content_id": "mc-%d" % BUILD,
        "restart": True, "session_token": "",
    }
    with open(os.path.join(root, "plan.json"), "w") as f:
        json.dump(plan, f, indent=1)
    with open(os.path.join(root, "expected.json"), "w") as f:
        json.dump({name: crc_text(data) for name, data in new_files.items()}, f)


def check(root):
    install = os.path.join(root, "install")
    updater = os.path.join(install, "mydata")
    with open(os.path.join(root, "expected.json")) as f:
        expected = json.load(f)
    problems = []
    installed = 0
    for name, crc in sorted(expected.items()):
        if name.startswith("mydata/"):
            continue
        with open(os.path.join(install, name), "rb") as f:
            if crc_text(f.read()) != crc:
                problems.append("not updated: " + name)
            else:
                installed += 1
    deleted = [p for p in ("data/obsolete/old_items.bin", "maps/retired.map")
               if not os.path.exists(os.path.join(install, p))]
    with open(os.path.join(updater, "settings.ini"), "rb") as f:
        if f.read() != b"volume=7\n":
            problems.append("protected mydata/settings.ini was changed")
    with open(os.path.join(updater, "logs", "helper.log"), "rb") as f:
        log = f.read().decode("utf-8", "replace").splitlines()
    skipped = [line for line in log if "Skipping protected" in line]
    for leftover in ("staging", "apply_plan.json", "apply.lock"):
        if os.path.exists(os.path.join(updater, leftover)):
            problems.append("left behind: mydata/" + leftover)
    for leftover in ("bundle1.zip", "bundle2.zip", "bundle2.zip.part"):
        if os.path.exists(os.path.join(root, "downloads", leftover)):
            problems.append("left behind: downloads/" + leftover)
    sides = [os.path.join(d, n) for d, _, names in os.walk(install) for n in names
             if n.endswith(".updating") or n.endswith(".backup")]
    problems += ["side file left: " + s for s in sides]
    started = os.path.join(install, "game_started.txt")
    if not os.path.exists(started):
        problems.append("the game was not restarted")
    with open(os.path.join(updater, "state.json")) as f:
        state = json.load(f)
    if state.get("installed_build") != BUILD:
        problems.append("state.json does not name build %d" % BUILD)
    print("installed %d files, deleted %d, skipped %d protected paths; state.json names build %s; game %s"
          % (installed, len(deleted), len(skipped), state.get("installed_build"),
             "restarted" if os.path.exists(started) else "NOT restarted"))
    for p in problems:
        print("PROBLEM: " + p)
    return 1 if problems or len(deleted) != 2 else 0


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) == 3 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2]))
    else:
        sys.exit(__doc__)
