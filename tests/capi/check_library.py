#!/usr/bin/env python3
"""Checks a built C-interface library against kovrel_update.def.

  check_library.py dll <kovrel_update.dll> <kovrel_update.def>
      its exports are exactly the .def's names; every DLL it imports, at
      load time or delayed, is a system DLL of SYSTEM_DLLS
  check_library.py so <libkovrel_update.so> <kovrel_update.def>
      its dynamic symbols defined by it are exactly the .def's names

llvm-readobj reads the DLL, nm the shared library (Debian's llvm and
binutils).
"""

import re
import subprocess
import sys

# What a stock Windows holds: a game ships kovrel_update.dll alone.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "bcrypt.dll", "ws2_32.dll", "crypt32.dll",
               "winhttp.dll", "user32.dll", "gdi32.dll", "secur32.dll", "shell32.dll", "ole32.dll"}


def def_exports(path):
    names, in_exports = [], False
    for line in open(path):
        line = line.split(";")[0].strip()
        if not line:
            continue
        if line.upper() == "EXPORTS":
            in_exports = True
        elif in_exports:
            names.append(line.split()[0])
    return set(names)


def output(args):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout


def check_dll(dll, expected):
    problems = []
    exports = set(re.findall(r"^\s+Name: (\S+)$", output(["llvm-readobj", "--coff-exports", dll]), re.M))
    imports_text = output(["llvm-readobj", "--coff-imports", dll])
    imported = {m.lower() for m in re.findall(r"^\s+Name: (\S+\.dll)$", imports_text, re.M | re.I)}
    if exports != expected:
        problems.append("exports differ from the .def: extra %s, missing %s"
                        % (sorted(exports - expected), sorted(expected - exports)))
    foreign = sorted(imported - SYSTEM_DLLS)
    if foreign:
        problems.append("imports DLLs that are not system DLLs: %s" % foreign)
    print("%s: %d exports, imports %s" % (dll, len(exports), ", ".join(sorted(imported))))
    return problems


def check_so(so, expected):
    text = output(["nm", "-D", "--defined-only", so])
    exports = {line.split()[-1] for line in text.splitlines() if line.strip()}
    print("%s: %d dynamic symbols" % (so, len(exports)))
    if exports != expected:
        return ["dynamic symbols differ from the .def: extra %s, missing %s"
                % (sorted(exports - expected)[:20], sorted(expected - exports))]
    return []


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("dll", "so"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    expected = def_exports(sys.argv[3])
    problems = (check_dll if sys.argv[1] == "dll" else check_so)(sys.argv[2], expected)
    for problem in problems:
        print("check_library: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
