#!/usr/bin/env python3
"""Runs a consumer of the C interface against a real served update.

Builds 7 and 8 of a small game are packed by kovrel-update-tool (signed, the
helper shipped with the update) into the root of nginx on 127.0.0.1
(tests/download/servers.py, started by the caller or here), installations
at build 7 are laid out under a work directory, and the consumer program is
run with

    <manifest URL> <trusted key> <untrusted key> <work dir>

Afterwards the installation "update" must hold build 8 once its helper has
finished, and the ones whose jobs were refused, found busy, cancelled or
destroyed mid-download, or staged without the helper started, must be
build 7 still, byte for byte; the cancelled and destroyed ones keep a
partial download to resume from.

  run_consumer.py --tool TOOL --helper HELPER --servers DIR [--start-servers]
                  [--keep] -- CONSUMER [ARGS...]

CONSUMER may be a runner and its program ("wine", "x.exe"; "mono", "t.exe").
Paths reach the consumer as this machine spells them: Wine maps "/" to Z:.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = os.path.join(HERE, "..", "download", "servers.py")
# "nolaunch" is staged but its helper never started: untouched too.
UNTOUCHED = ("check", "refused", "busy", "destroy", "nolaunch")


def build(number):
    rng = random.Random(number)
    tree = {
        "init.lua": "-- init, build %d\n" % number,
        "data/items/sword.dat": "sword %d" % number,
        "data/items/shield.dat": "shield, unchanged",
        "data/\u00fcber/\u6e38\u620f.txt": "a name in two scripts, build %d" % number,
    }
    # Large and new in every build, so that a slowed download lasts seconds.
    tree["maps/big.bin"] = bytes(rng.getrandbits(8) for _ in range(2 * 1024 * 1024))
    if number == 7:
        tree["data/obsolete.bin"] = "gone in build 8"
    return tree


def write_tree(root, tree):
    for name, data in tree.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def read_tree(root):
    tree = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel.split(os.sep)[0] == "mydata":
            continue
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                tree[os.path.relpath(path, root).replace(os.sep, "/")] = f.read()
    return tree


def as_bytes(tree):
    return {k: v if isinstance(v, bytes) else v.encode("utf-8") for k, v in tree.items()}


def run(args, **kwargs):
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=kwargs.pop("timeout", 120), **kwargs)
    text = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0:
        sys.exit("%s failed (%d):\n%s" % (" ".join(args), done.returncode, text))
    return text


def installation(work, name, helper):
    root = os.path.join(work, name)
    write_tree(root, build(7))
    os.makedirs(os.path.join(root, "mydata"), exist_ok=True)
    shutil.copy(helper, os.path.join(root, "mydata", "KOVRELUpdateApply.exe"))
    with open(os.path.join(root, "mydata", "state.json"), "w") as f:
        json.dump({"installed_build": 7, "verified_build": 7, "last_full_check": "", "platform": "win32",
                   "mapcache_content_id": ""}, f)


def wait_for_helper(install):
    log = os.path.join(install, "mydata", "logs", "helper.log")
    deadline = time.time() + 120
    while time.time() < deadline:
        text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
        if "Helper finished successfully" in text:
            return None
        if "Helper failed" in text:
            return "the helper failed:\n" + text
        time.sleep(0.2)
    return "the helper did not finish in 120 s"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--servers", required=True)
    parser.add_argument("--start-servers", action="store_true")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("consumer", nargs="+")
    options = parser.parse_args()

    servers = os.path.abspath(options.servers)
    if options.start_servers:
        run([sys.executable, SERVERS, "start", servers], timeout=60)
    work = tempfile.mkdtemp(prefix="kovrel-capi-")
    try:
        ports = dict(line.split() for line in open(os.path.join(servers, "servers.txt")))
        served = "capi%d" % os.getpid()
        url = "http://127.0.0.1:%s/%s/manifest.json" % (ports["http_port"], served)
        write_tree(os.path.join(work, "build7"), build(7))
        write_tree(os.path.join(work, "build8"), build(8))
        key, pub = os.path.join(work, "studio.key"), os.path.join(work, "studio.pub")
        other_key, other_pub = os.path.join(work, "other.key"), os.path.join(work, "other.pub")
        run([options.tool, "keygen", key, pub])
        run([options.tool, "keygen", other_key, other_pub])
        run([options.tool, "pack", os.path.join(work, "build8"), os.path.join(servers, "root", served),
             "--build", "8", "--previous", os.path.join(work, "build7"), "--from-build", "7",
             "--sign", key, "--helper", options.helper])
        for name in UNTOUCHED + ("update",):
            installation(work, name, options.helper)

        started = time.time()
        done = subprocess.run(options.consumer + [url, pub, other_pub, work], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        output = done.stdout.decode("utf-8", "replace")
        print(output, end="")
        print("consumer ran %.1f s, exit %d" % (time.time() - started, done.returncode))
        problems = []
        if done.returncode != 0:
            problems.append("the consumer failed")
        why = wait_for_helper(os.path.join(work, "update"))
        if why:
            problems.append(why)
        elif read_tree(os.path.join(work, "update")) != as_bytes(build(8)):
            problems.append("the updated installation is not build 8")
        for name in UNTOUCHED:
            if read_tree(os.path.join(work, name)) != as_bytes(build(7)):
                problems.append("the installation '%s' changed" % name)
            with open(os.path.join(work, name, "mydata", "state.json")) as f:
                if json.load(f).get("installed_build") != 7:
                    problems.append("the installation '%s' no longer records build 7" % name)
        # Stopped mid-download, a download keeps its ".part" to resume from.
        for name in ("busy", "destroy"):
            downloads = os.path.join(work, name, "mydata", "downloads")
            if not any(f.endswith(".part") for f in (os.listdir(downloads) if os.path.isdir(downloads) else [])):
                problems.append("the installation '%s' kept no partial download to resume" % name)
        for problem in problems:
            print("run_consumer: " + problem)
        if not problems:
            print("run_consumer: build 8 installed, %d installations untouched" % len(UNTOUCHED))
        return 1 if problems else 0
    finally:
        if options.keep:
            print("run_consumer: kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
        if options.start_servers:
            subprocess.run([sys.executable, SERVERS, "stop", servers], timeout=60)


if __name__ == "__main__":
    sys.exit(main())
