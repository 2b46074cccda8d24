#!/usr/bin/env python3
"""The file-layer check finds bypassing calls in a small tree, and only them."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_file_io.py")
sys.path.insert(0, HERE)
import check_file_io  # noqa: E402


def make_tree(root, files):
    for d in ("src/base/env", "src/testutil", "src/stg/local/filepath", "tools"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for rel, text in files.items():
        with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
            f.write(textwrap.dedent(text))


def run(files):
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, files)
        p = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return p.returncode, p.stderr


class CheckFileIo(unittest.TestCase):
    def test_each_bypassing_call_is_named_with_its_place(self):
        cases = [
            ("int fd = ::open(path, O_RDONLY);", "open("),
            ("int fd = open(path, O_RDONLY);", "open("),
            ("FILE* f = std::fopen(p, \"r\");", "fopen("),
            ("fsync(fd);", "fsync("),
            ("::fdatasync(fd);", "fdatasync("),
            ("if (flock(fd, LOCK_EX) != 0) {}", "flock("),
            ("::rename(a, b);", "::rename("),
            ("struct stat st; ::stat(p, &st);", "::stat("),
            ("std::filesystem::rename(a, b, ec);", "filesystem::rename("),
            ("std::ofstream out(p);", "fstream"),
            ("DIR* d = ::opendir(p);", "opendir("),
            ("DIR* d = fdopendir(fd);", "opendir("),
            ("while (dirent* e = readdir(d)) {}", "readdir("),
            ("::lstat(p, &st);", "lstat("),
            ("fstatat(fd, name, &st, 0);", "fstatat("),
            ("auto s = std::filesystem::status(p, ec);", "std::filesystem::"),
            ("namespace fs = std::filesystem;", "std::filesystem::"),
        ]
        for line, label in cases:
            with self.subTest(line=line):
                rc, err = run({"tools/x.cpp": "void f() {\n  " + line + "\n}\n"})
                self.assertEqual(rc, 1)
                self.assertIn("tools/x.cpp:2: " + label, err)

    def test_member_calls_comments_strings_tests_and_the_layer_pass(self):
        rc, err = run({
            "src/a.cpp": """\
                // open(path) would block on a FIFO; ::rename( is atomic
                /* fsync(fd) */
                const char* kHelp = "open( the door";
                const char* kRaw = R"(usage: flock( ::stat( )";
                void f() { file.open(p); s->open(p); Reopen(p); env->Rename(a, b); }
            """,
            "src/a_test.cpp": "void t() { ::open(p, 0); }\n",
            "src/b.cpp": "void f() { env.LinkStat(p, &i); r->StatChild(n, false, &i); Lstat(p); }\n",
            "src/base/env/env_posix.cpp": "void g() { ::open(p, 0); ::fsync(fd); ::lstat(p, &s); }\n",
            "src/base/env/env_win32.cpp": "void g() { std::filesystem::path p; }\n",
            "src/testutil/testutil.cpp": "std::ofstream out(p);\n",
        })
        self.assertEqual((rc, err), (0, ""))

    def test_only_the_layers_platform_files_may_bypass_it(self):
        rc, err = run({
            "src/base/env/env.cpp": "void g() { DIR* d = ::opendir(p); }\n",
            "src/stg/local/walk_posix.cpp": "void g() { ::fstatat(fd, n, &st, 0); }\n",
        })
        self.assertEqual(rc, 1)
        self.assertIn("src/base/env/env.cpp:1: opendir(", err)
        self.assertIn("src/stg/local/walk_posix.cpp:1: fstatat(", err)

    def test_allowed_entries_pass_and_a_stale_one_fails(self):
        allowed = {("src/x.cpp", "lstat("): "a reason"}
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, {"src/x.cpp": "int r = ::lstat(p, &st);\n"})
            self.assertEqual(check_file_io.check(root, allowed), [])
            make_tree(root, {"src/x.cpp": "int r = env.LinkStat(p, &st);\n"})
            bad = check_file_io.check(root, allowed)
        self.assertEqual(len(bad), 1)
        self.assertIn("no longer occurs", bad[0])


if __name__ == "__main__":
    unittest.main()
