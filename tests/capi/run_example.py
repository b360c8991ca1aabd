#!/usr/bin/env python3
"""examples/minimal_client end to end, in the local manifest form: an update
packed without a signature is refused (exit 1, "refused", the installation
untouched), the same update signed by the studio's key installs build 8,
and the studio's key cannot be left out (exit 2).

  run_example.py --tool TOOL --helper HELPER -- MINIMAL_CLIENT...

MINIMAL_CLIENT may be a runner and the program ("wine", "minimal_client.exe").
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from run_consumer import as_bytes, build, installation, read_tree, run, wait_for_helper, write_tree


def client(args):
    done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=120)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--helper", required=True)
    parser.add_argument("client", nargs="+")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="kovrel-example-")
    problems = []
    try:
        write_tree(os.path.join(work, "build7"), build(7))
        write_tree(os.path.join(work, "build8"), build(8))
        key, pub = os.path.join(work, "studio.key"), os.path.join(work, "studio.pub")
        run([options.tool, "keygen", key, pub])
        pack = [options.tool, "pack", os.path.join(work, "build8"), None, "--build", "8", "--previous",
                os.path.join(work, "build7"), "--from-build", "7", "--helper", options.helper]
        for name, extra in (("unsigned", []), ("signed", ["--sign", key])):
            pack[3] = os.path.join(work, "served-" + name)
            run(pack + extra)
            installation(work, name, options.helper)

        code, text = client(options.client + [os.path.join(work, "served-unsigned", "manifest.json"),
                                              os.path.join(work, "unsigned")])
        if code != 2:
            problems.append("without the studio's key: exit %d, not 2:\n%s" % (code, text))
        code, text = client(options.client + [os.path.join(work, "served-unsigned", "manifest.json"),
                                              os.path.join(work, "unsigned"), pub])
        if code != 1 or "refused" not in text:
            problems.append("an unsigned update: exit %d, not 1 with \"refused\":\n%s" % (code, text))
        if read_tree(os.path.join(work, "unsigned")) != as_bytes(build(7)):
            problems.append("the refused update changed the installation")
        code, text = client(options.client + [os.path.join(work, "served-signed", "manifest.json"),
                                              os.path.join(work, "signed"), pub])
        if code != 0:
            problems.append("the signed update: exit %d:\n%s" % (code, text))
        else:
            why = wait_for_helper(os.path.join(work, "signed"))
            if why:
                problems.append(why)
            elif read_tree(os.path.join(work, "signed")) != as_bytes(build(8)):
                problems.append("the signed update did not install build 8")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for problem in problems:
        print("run_example: " + problem)
    if not problems:
        print("run_example: no key refused, unsigned refused, signed installed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
