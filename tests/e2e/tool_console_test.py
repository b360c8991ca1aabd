#!/usr/bin/env python3
"""kovrel-update-tool's console and JSON lines, seen from outside as a player
and a launcher see them: the real tool, the real helper and the tests' own
servers on 127.0.0.1 (tests/download/servers.py, started by the CTest
fixture).

- --json: an update, a refusal (a manifest whose signature does not match)
  and a run cancelled by SIGINT during a slow download; every line of
  standard output is one JSON object, the first a hello, the last the
  result with its code.
- A terminal (a pty made here): no text ever shares a line with a progress
  bar, no "[Updater]" line reaches it without --verbose, and the log file
  holds them; with --verbose they reach the terminal, each on a line of its
  own.
- No terminal: one progress line per phase at most.

usage: tool_console_test.py <tool> <helper> <server_dir>
"""
import fcntl
import json
import os
import pty
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

TOOL, HELPER, SERVERS = sys.argv[1], sys.argv[2], sys.argv[3]
COLUMNS = 100
BAR = re.compile(r"\[[#.]{5,}\]\s+\d+\.\d%")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def settings():
    values = {}
    for line in read(os.path.join(SERVERS, "servers.txt")).splitlines():
        key, value = line.split()
        values[key] = value
    return values


def read_until(child, done, seconds=60):
    """What the child writes to its stdout until `done(what came so far)`,
    its stdout ends, or `seconds` pass."""
    out = b""
    deadline = time.time() + seconds
    while not done(out) and time.time() < deadline:
        ready, _, _ = select.select([child.stdout], [], [], 1)
        if ready:
            chunk = os.read(child.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
    return out


def build(number):
    rng = random.Random(number)
    tree = {
        "init.lua": "-- init, build %d\n" % number,
        "data/items/sword.dat": "sword %d" % number,
        "data/items/shield.dat": "shield, unchanged",
        "maps/big.bin": rng.randbytes(3 * 1024 * 1024),
    }
    if number == 7:
        tree["data/obsolete.bin"] = "gone in build 8"
    return tree


def write_tree(root, tree):
    for name, data in tree.items():
        write(os.path.join(root, name), data)


def read_tree(root, skip="mydata/"):
    tree = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            if not rel.startswith(skip):
                tree[rel] = read(path, "rb")
    return tree


def as_bytes(tree):
    return {k: v.encode() if isinstance(v, str) else v for k, v in tree.items()}


def screen(raw):
    """The lines a terminal shows for `raw`: carriage return, line feed and
    erase-to-end-of-line interpreted, as a terminal does."""
    lines, line, col = [], [], 0
    text = raw.decode("utf-8", "replace")
    i = 0
    while i < len(text):
        c = text[i]
        if text.startswith("\x1b[K", i):
            del line[col:]
            i += 3
            continue
        if c == "\r":
            col = 0
        elif c == "\n":
            lines.append("".join(line))
            line, col = [], 0
        else:
            if col < len(line):
                line[col] = c
            else:
                line.append(c)
            col += 1
        i += 1
    if line:
        lines.append("".join(line))
    return lines


class ToolConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ports = settings()
        cls.work = tempfile.mkdtemp(prefix="kovrel-console-")
        cls.served = "console%d" % os.getpid()
        cls.root = os.path.join(SERVERS, "root", cls.served)
        cls.ca = os.path.join(SERVERS, "ca.pem")
        cls.https = "https://127.0.0.1:%s/%s/" % (cls.ports["https_port"], cls.served)
        w = cls.work
        write_tree(os.path.join(w, "build7"), build(7))
        write_tree(os.path.join(w, "build8"), build(8))
        cls.run_tool(["keygen", w + "/studio.key", w + "/studio.pub"], check=True)
        cls.run_tool(["pack", w + "/build8", cls.root, "--build", "8", "--previous", w + "/build7",
                      "--from-build", "7", "--sign", w + "/studio.key", "--helper", HELPER], check=True)
        # The same release with one byte of its manifest changed after
        # signing: its signature no longer matches.
        spoiled = cls.root + "-spoiled"
        shutil.rmtree(spoiled, ignore_errors=True)
        shutil.copytree(cls.root, spoiled)
        manifest = read(os.path.join(spoiled, "manifest.json"))
        write(os.path.join(spoiled, "manifest.json"), manifest.replace('"build_number":8', '"build_number":9'))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)
        shutil.rmtree(cls.root, ignore_errors=True)
        shutil.rmtree(cls.root + "-spoiled", ignore_errors=True)

    @classmethod
    def run_tool(cls, args, check=False, timeout=120):
        done = subprocess.run([TOOL] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError("%s: exit %d\n%s%s" % (args, done.returncode, done.stdout.decode(),
                                                        done.stderr.decode()))
        return done

    def installation(self, name):
        install = os.path.join(self.work, name)
        shutil.rmtree(install, ignore_errors=True)
        write_tree(install, build(7))
        os.makedirs(os.path.join(install, "mydata"))
        shutil.copy(HELPER, os.path.join(install, "mydata", "KOVRELUpdateApply.exe"))
        write(os.path.join(install, "mydata", "state.json"),
              '{\n\t"installed_build": 7,\n\t"verified_build": 7,\n\t"platform": "win32"\n}\n')
        return install

    def update_args(self, install, url=None, extra=()):
        return ["update", url or self.https + "manifest.json", install, "--trusted-key",
                self.work + "/studio.pub", "--ca-file", self.ca] + list(extra)

    def wait_for_helper(self, install):
        log = os.path.join(install, "mydata", "logs", "helper.log")
        deadline = time.time() + 60
        while time.time() < deadline:
            text = read(log) if os.path.exists(log) else ""
            if "Helper finished successfully" in text:
                return
            if "Helper failed" in text:
                self.fail("helper failed:\n" + text)
            time.sleep(0.1)
        self.fail("the helper did not finish")

    def tool_log(self, install):
        return read(os.path.join(install, "mydata", "logs", "update-tool.log"))

    def events(self, stdout):
        """Every line parsed as one JSON object; the first a hello, the last
        the result."""
        lines = stdout.decode("utf-8").split("\n")
        self.assertEqual(lines[-1], "", "the last line ends with a line break")
        parsed = []
        for line in lines[:-1]:
            event = json.loads(line)
            self.assertIsInstance(event, dict, line)
            self.assertIn("event", event, line)
            parsed.append(event)
        self.assertEqual(parsed[0]["event"], "hello")
        self.assertEqual(parsed[0]["version"], 1)
        self.assertEqual(parsed[-1]["event"], "result")
        self.assertEqual([e["event"] for e in parsed].count("result"), 1)
        return parsed

    def test_json_update_refusal_and_cancel(self):
        cases = [
            # name, url, extra, exit code, result code, code name
            ("update", None, [], 0, 0, "ok"),
            ("bad signature", self.https.rstrip("/") + "-spoiled/manifest.json", [], 1, 3, "refused"),
        ]
        for name, url, extra, exit_code, code, code_name in cases:
            with self.subTest(name):
                install = self.installation("json-" + name.replace(" ", "-"))
                done = self.run_tool(["--json"] + self.update_args(install, url, extra))
                self.assertEqual(done.returncode, exit_code, done.stderr.decode())
                self.assertEqual(done.stderr, b"", "nothing but JSON lines, and only on standard output")
                events = self.events(done.stdout)
                result = events[-1]
                self.assertEqual((result["code"], result["code_name"]), (code, code_name), result)
                self.assertEqual(result["command"], "update")
                kinds = {e["event"] for e in events}
                self.assertIn("log", kinds, "the module's lines are events too")
                if code == 0:
                    # The helper keeps none of the tool's pipes: a launcher
                    # reading to the end is not held until the apply ends.
                    launched = [re.search(r"launching_helper PID: (\d+)", e["line"]) for e in events
                                if e["event"] == "log"]
                    pids = [m.group(1) for m in launched if m]
                    self.assertEqual(len(pids), 1, "the helper's launch is logged")
                    for fd in (0, 1, 2):
                        try:
                            self.assertEqual(os.readlink("/proc/%s/fd/%d" % (pids[0], fd)), "/dev/null")
                        except FileNotFoundError:
                            pass  # the helper has finished already
                    self.assertEqual((result["installed_build"], result["offered_build"]), (7, 8))
                    self.assertGreater(result["bytes_fetched"], 0)
                    self.assertTrue(result["signed_manifest"])
                    self.assertIn("route", kinds)
                    phases = {e["phase"] for e in events if e["event"] == "progress"}
                    self.assertIn("downloading", phases)
                    self.wait_for_helper(install)
                    self.assertEqual(read_tree(install), as_bytes(build(8)))
                else:
                    self.assertIn("signature", result["message"])
                    self.assertEqual(read_tree(install), as_bytes(build(7)))

        # Cancelled: SIGINT during a slow download from the fault server.
        install = self.installation("json-cancelled")
        url = "http://127.0.0.1:%s/plain/%s/manifest.json" % (self.ports["fault_port"], self.served)
        child = subprocess.Popen([TOOL, "--json"] + self.update_args(install, url, ["--max-rate", "200000"]),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out = read_until(child, lambda out: b'"phase":"downloading"' in out and re.search(
                rb'"bytes_done":[1-9]', out.split(b'"phase":"downloading"', 1)[1]))
            self.assertIn(b'"phase":"downloading"', out, "the download never started")
            child.send_signal(signal.SIGINT)
            rest, err = child.communicate(timeout=20)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        self.assertEqual(child.returncode, 1, err.decode())
        events = self.events(out + rest)
        self.assertEqual((events[-1]["code"], events[-1]["code_name"]), (7, "cancelled"), events[-1])
        self.assertEqual(read_tree(install), as_bytes(build(7)), "the installation is as it was")
        self.assertFalse(os.path.exists(os.path.join(install, "mydata", "apply_plan.json")))
        self.assertIn("cancelled", self.tool_log(install))

        # A launcher that goes away (closes its end of the pipe) cancels the
        # run the same way.
        install = self.installation("json-reader-gone")
        child = subprocess.Popen([TOOL, "--json"] + self.update_args(install, url, ["--max-rate", "200000"]),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out = read_until(child, lambda out: b'"phase":"downloading"' in out)
            child.stdout.close()
            child.wait(timeout=20)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        self.assertEqual(child.returncode, 1)
        self.assertEqual(read_tree(install), as_bytes(build(7)), "the installation is as it was")
        self.assertIn("ended: cancelled", self.tool_log(install))

    def test_every_command_speaks_json(self):
        w = self.work
        write(w + "/tosign.txt", "a file to sign")
        shutil.copy(HELPER, w + "/helper-a.exe")
        shutil.copy(HELPER, w + "/helper-b.exe")
        install = self.installation("json-commands")
        cases = [
            # name, arguments, exit code, code name, a note's text that must come
            ("keygen", ["keygen", w + "/other.key", w + "/other.pub"], 0, "ok", "key id "),
            ("sign", ["sign", w + "/tosign.txt", "--key", w + "/studio.key"], 0, "ok", "signed "),
            ("pack", ["pack", w + "/build8", w + "/packed", "--build", "8"], 0, "ok", "manifest "),
            ("replace-helper", ["replace-helper", w + "/helper-a.exe", w + "/helper-b.exe"], 0, "ok", "replaced "),
            ("check", ["check", self.https + "manifest.json", install, "--trusted-key", w + "/studio.pub",
                       "--ca-file", self.ca], 0, "ok", "manifest signed by trusted key"),
            ("verify-install", ["verify-install", self.https + "manifest.json", install, "--trusted-key",
                                w + "/studio.pub", "--ca-file", self.ca], 1, "damaged", "damaged: "),
            ("a usage error", ["update", "only-one-argument"], 2, "bad_argument", None),
            ("an unknown command", ["frobnicate"], 2, "bad_argument", None),
            ("a missing key file", ["sign", w + "/tosign.txt", "--key", w + "/none.key"], 1, "failed", None),
        ]
        for name, args, exit_code, code_name, said in cases:
            with self.subTest(name):
                done = self.run_tool(args + ["--json"])
                self.assertEqual(done.returncode, exit_code, done.stdout.decode())
                self.assertEqual(done.stderr, b"")
                events = self.events(done.stdout)
                self.assertEqual(events[-1]["code_name"], code_name, events[-1])
                self.assertEqual(events[-1]["exit_code"], exit_code)
                if exit_code != 0:
                    self.assertNotEqual(events[-1]["message"], "")
                if said:
                    texts = [e["text"] for e in events if e["event"] in ("note", "route")]
                    self.assertTrue(any(t.startswith(said) for t in texts), texts)
        self.assertEqual(read_tree(install), as_bytes(build(7)), "check and verify change nothing")

    def run_on_terminal(self, args):
        """Runs the tool with standard output and error on a pty of COLUMNS
        columns; returns (exit code, raw bytes the terminal received)."""
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
        child = subprocess.Popen([TOOL] + args, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        os.close(slave)
        raw = b""
        deadline = time.time() + 120
        while time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the other side closed
                    break
                if not chunk:
                    break
                raw += chunk
            elif child.poll() is not None:
                break
        os.close(master)
        try:
            code = child.wait(timeout=20)
        except subprocess.TimeoutExpired:
            child.kill()
            code = child.wait()
        return code, raw

    def test_terminal_bars_own_their_lines(self):
        for verbose in (False, True):
            with self.subTest(verbose=verbose):
                install = self.installation("terminal-%s" % verbose)
                args = self.update_args(install, extra=["--max-rate", "3000000"] + (["--verbose"] if verbose else []))
                code, raw = self.run_on_terminal(args)
                lines = screen(raw)
                shown = "\n".join(lines)
                self.assertEqual(code, 0, shown)
                bars = [l for l in lines if BAR.search(l)]
                self.assertTrue(bars, "a bar was drawn:\n" + shown)
                for line in bars:
                    # A bar line holds the bar and nothing else: its label,
                    # the bar, counts and the file's name.
                    self.assertRegex(line, r"^(manifest|download|update(?: check| verify)?) \[[#.]+\]", shown)
                    self.assertNotIn("[Updater]", line, shown)
                    self.assertLess(len(line), COLUMNS, shown)
                updater_lines = [l for l in lines if "[Updater]" in l]
                if verbose:
                    self.assertTrue(updater_lines, shown)
                    for line in updater_lines:
                        self.assertTrue(line.startswith("[Updater] "), "a log line on a line of its own: " + line)
                else:
                    self.assertEqual(updater_lines, [], "no internal line without --verbose:\n" + shown)
                    self.assertNotIn(b"[Updater]", raw)
                self.assertTrue(any(l.startswith("manifest signed by trusted key ") for l in lines), shown)
                self.assertTrue(any(l.startswith("installed build 7 -> 8 through ") for l in lines), shown)
                self.assertNotIn("Restarting with updated executable", shown)
                log = self.tool_log(install)
                self.assertIn("[Updater] Downloaded ", log)
                self.assertIn("[Updater] Helper started; the plan asks for no restart", log)
                self.wait_for_helper(install)

    def test_without_a_terminal_one_progress_line_a_phase(self):
        install = self.installation("pipe")
        done = self.run_tool(self.update_args(install))
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(done.stderr, b"")
        lines = done.stdout.decode().splitlines()
        labels = [l.split(":", 1)[0] for l in lines if re.search(r"\(\d+\.\d%\)", l)]
        self.assertTrue(labels, done.stdout.decode())
        # A phase prints one line, when it ends: never two in a row.
        self.assertTrue(all(a != b for a, b in zip(labels, labels[1:])), done.stdout.decode())
        self.assertLessEqual(len(labels), 6, done.stdout.decode())
        self.assertNotIn("\r", done.stdout.decode())
        self.wait_for_helper(install)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
