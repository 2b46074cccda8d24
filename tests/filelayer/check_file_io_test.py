#!/usr/bin/env python3
"""The file-layer check finds bypassing calls in a small tree, and only them."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_file_io.py")


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for d in ("src/base/env", "src/testutil", "src/stg/local/filepath", "tools"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        # The allowed entry must occur, or the check says it is stale.
        files.setdefault("src/stg/local/filepath/fileinfo_posix.cpp", "int r = ::stat(p, &st);\n")
        for rel, text in files.items():
            with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))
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
            "src/base/env/env_posix.cpp": "void g() { ::open(p, 0); ::fsync(fd); }\n",
            "src/testutil/testutil.cpp": "std::ofstream out(p);\n",
        })
        self.assertEqual((rc, err), (0, ""))

    def test_a_stale_allowed_entry_fails(self):
        rc, err = run({"src/stg/local/filepath/fileinfo_posix.cpp": "int r = env.Stat(p, &st);\n"})
        self.assertEqual(rc, 1)
        self.assertIn("no longer occurs", err)


if __name__ == "__main__":
    unittest.main()
