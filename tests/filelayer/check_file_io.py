#!/usr/bin/env python3
"""Fails when code under src/ or tools/ does file I/O around the file layer.

Every file the programs read, write, flush, lock, rename or identify goes
through zendry::env::Env (src/base/env), so that saves are atomic, flushes
are not forgotten and tests can fail any step. This check looks for the
system calls that would bypass it. Comments and string literals are left out
before matching. Files that may use them are listed in ALLOWED with the
reason; an entry that no longer matches anything fails too, so the list
stays exact.

usage: check_file_io.py SOURCE_ROOT
"""
import os
import re
import sys

SCANNED = ("src", "tools")
SUFFIXES = (".cpp", ".cc", ".h", ".hpp")

# Calls that bypass the file layer. A bare "open(" is a system call only
# when it is not a member call (x.open(, p->open() or part of a longer name.
PATTERNS = {
    "open(": re.compile(r"(?<![\w.>])(?:::)?open\s*\("),
    "fopen(": re.compile(r"(?<![\w.>])(?:std::|::)?fopen\s*\("),
    "fsync(": re.compile(r"(?<![\w.>])(?:::)?fsync\s*\("),
    "fdatasync(": re.compile(r"(?<![\w.>])(?:::)?fdatasync\s*\("),
    "flock(": re.compile(r"(?<![\w.>])(?:::)?flock\s*\("),
    "::rename(": re.compile(r"(?<![\w])::rename\s*\("),
    "::stat(": re.compile(r"(?<![\w])::stat\s*\("),
    "filesystem::rename(": re.compile(r"filesystem::rename\s*\("),
    "fstream": re.compile(r"\bstd::[io]?fstream\b"),
}

# Whole folders left out, with the reason.
EXCLUDED_DIRS = {
    "src/base/env": "the file layer itself",
    "src/testutil": "test helpers build and inspect fixtures with the system's own calls, "
                    "independently of the layer under test",
}

# (file, pattern) -> reason.
ALLOWED = {
    ("src/stg/local/filepath/fileinfo_posix.cpp", "::stat("):
        "the local folder walk's own platform file: one stat per entry gives size, times and "
        "mode, which the file layer's Stat does not carry",
}


def is_test(path):
    """Tests set up and check fixtures with the system's calls on purpose."""
    return path.endswith(("_test.cpp", "_test.cc")) or "/testdata/" in path


def strip_code(text):
    """Blanks comments and string/char literals, keeping line numbers."""
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    text = re.sub(r'R"([^(\s]*)\((?:.|\n)*?\)\1"', blank, text)
    pattern = re.compile(r'//[^\n]*|/\*(?:.|\n)*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')
    return pattern.sub(blank, text)


def scan(root):
    found = []
    for top in SCANNED:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            rel_dir = os.path.relpath(dirpath, root)
            dirnames[:] = sorted(d for d in dirnames
                                 if os.path.join(rel_dir, d) not in EXCLUDED_DIRS)
            for name in sorted(filenames):
                rel = os.path.join(rel_dir, name)
                if not name.endswith(SUFFIXES) or is_test(rel):
                    continue
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    code = strip_code(f.read())
                for lineno, line in enumerate(code.split("\n"), 1):
                    for label, rx in PATTERNS.items():
                        if rx.search(line):
                            found.append((rel, lineno, label))
    return found


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = sys.argv[1]
    for d in EXCLUDED_DIRS:
        if not os.path.isdir(os.path.join(root, d)):
            print(f"excluded folder {d} does not exist: update the list", file=sys.stderr)
            return 1
    bad = []
    used = set()
    for rel, lineno, label in scan(root):
        if (rel, label) in ALLOWED:
            used.add((rel, label))
        else:
            bad.append(f"{rel}:{lineno}: {label} bypasses the file layer (zendry::env::Env)")
    for entry in sorted(set(ALLOWED) - used):
        bad.append(f"{entry[0]}: allowed {entry[1]} no longer occurs: remove the entry")
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
