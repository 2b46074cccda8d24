#!/usr/bin/env python3
"""Fails when code under src/ or tools/ does file I/O around the file layer.

Every file the programs read, write, flush, lock, rename or identify goes
through zendry::env::Env (src/base/env), so that saves are atomic, flushes
are not forgotten and tests can fail any step. This check looks for the
system calls that would bypass it. Comments and string literals are left out
before matching. The file layer's platform files (src/base/env/*_posix.cpp,
*_win32.cpp) are where these calls belong; any other file that may use one
is listed in ALLOWED with the reason, and an entry that no longer matches
anything fails too, so the list stays exact.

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
    # Folders are read and entries described through the layer too, so that
    # a test can fail a listing in the middle of a folder.
    "opendir(": re.compile(r"(?<![\w.>])(?:::)?(?:fd)?opendir\s*\("),
    "readdir(": re.compile(r"(?<![\w.>])(?:::)?readdir(?:64|_r)?\s*\("),
    "lstat(": re.compile(r"(?<![\w.>])(?:::)?lstat(?:64)?\s*\("),
    "fstatat(": re.compile(r"(?<![\w.>])(?:::)?fstatat(?:64)?\s*\("),
    "std::filesystem::": re.compile(r"\bstd::filesystem\b"),
}

# The file layer's platform files: one per platform, chosen by CMake.
PLATFORM_FILE = re.compile(r"^src/base/env/[^/]+_(?:posix|win32)\.cpp$")

# Whole folders left out, with the reason.
EXCLUDED_DIRS = {
    "src/testutil": "test helpers build and inspect fixtures with the system's own calls, "
                    "independently of the layer under test",
}

# (file, pattern) -> reason.
ALLOWED = {
    ("src/apps/zendrycli/proc_posix.cpp", "fstream"):
        "reads the kernel's /proc records of another process for status, not a file of ours",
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
                if not name.endswith(SUFFIXES) or is_test(rel) or PLATFORM_FILE.match(rel):
                    continue
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    code = strip_code(f.read())
                for lineno, line in enumerate(code.split("\n"), 1):
                    for label, rx in PATTERNS.items():
                        if rx.search(line):
                            found.append((rel, lineno, label))
    return found


def check(root, allowed):
    """The complaints about the tree at `root`, one line each."""
    for d in EXCLUDED_DIRS:
        if not os.path.isdir(os.path.join(root, d)):
            return [f"excluded folder {d} does not exist: update the list"]
    bad = []
    used = set()
    for rel, lineno, label in scan(root):
        if (rel, label) in allowed:
            used.add((rel, label))
        else:
            bad.append(f"{rel}:{lineno}: {label} bypasses the file layer (zendry::env::Env)")
    for entry in sorted(set(allowed) - used):
        bad.append(f"{entry[0]}: allowed {entry[1]} no longer occurs: remove the entry")
    return bad


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = sys.argv[1]
    # Entries name files of this tree; a tree without the file (the self
    # test's small trees) has nothing to allow there.
    allowed = {k: v for k, v in ALLOWED.items() if os.path.isfile(os.path.join(root, k[0]))}
    bad = check(root, allowed)
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
