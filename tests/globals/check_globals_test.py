#!/usr/bin/env python3
"""Seeded self-test of check_globals.py: a library built here with known
globals must be reported exactly for the mutable ones not allowed."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_globals  # noqa: E402

SEED = r"""
#include <mutex>
#include <string>
namespace zendry::seed {
std::string Folder;                         // mutable: reported
int Counter = 7;                            // mutable, initialised: reported
thread_local int PerThread;                 // mutable per thread: reported
constexpr int kLimit = 3;                   // constant: not reported
extern const char* const kName;
const char* const kName = "seed";           // constant after relocation: not reported
int Next() { static int n = 0; return ++n; }      // function-local: reported
const std::string& Label() { static const std::string s = "x"; return s; }
int Use() { return kLimit + Counter + PerThread + static_cast<int>(Folder.size()); }
}  // namespace zendry::seed
namespace zendry::env {
struct Env { static Env* Default(); };
Env* Env::Default() { static Env* env = new Env; return env; }  // allowed by the list
}  // namespace zendry::env
"""


class SeededLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cpp = os.path.join(cls.dir, "seed.cpp")
        with open(cpp, "w") as f:
            f.write(SEED)
        obj = os.path.join(cls.dir, "seed.o")
        cxx = os.environ.get("CXX", "c++")
        subprocess.run([cxx, "-std=c++20", "-O0", "-c", cpp, "-o", obj], check=True)
        cls.lib = os.path.join(cls.dir, "libzendry_seed.a")
        subprocess.run(["ar", "rcs", cls.lib, obj], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_reports_each_mutable_global_and_only_those(self):
        found = check_globals.check([self.lib], check_globals.nm)
        names = sorted(p.split(": ", 1)[1] for p in found)
        self.assertEqual(names, sorted([
            "zendry::seed::Folder[abi:cxx11]",
            "zendry::seed::Counter",
            "zendry::seed::PerThread",
            "zendry::seed::Next()::n",
            # A function-local constant built at run time still sits in .bss;
            # the list must allow such tables by name.
            "zendry::seed::Label[abi:cxx11]()::s",
        ]))

    def test_finds_the_library_in_a_build_tree_and_skips_dependencies(self):
        libs = list(check_globals.project_libraries(self.dir))
        self.assertEqual(libs, [self.lib])
        deps = os.path.join(self.dir, "_deps")
        os.makedirs(deps, exist_ok=True)
        shutil.copy(self.lib, os.path.join(deps, "libother.a"))
        self.assertEqual(list(check_globals.project_libraries(self.dir)), [self.lib])

    def test_read_only_sections_and_compiler_objects_are_not_globals(self):
        nm_text = "\n".join([
            "zendry::a::kTable|0|d|OBJECT|10||.data.rel.ro.local",
            "guard variable for zendry::a::f()::x|0|b|OBJECT|8||.bss",
            "__odr_asan._ZN6zendry1a1xE|0|B|OBJECT|1||.bss",
            "zendry::a::x|0|B|OBJECT|8||.bss",
            "zendry::a::y|0|D|OBJECT|8||.data.rel.local",
            "zendry::a::f()|0|T|FUNC|8||.text",
        ])
        self.assertEqual(list(check_globals.writable_objects(nm_text)), ["zendry::a::x", "zendry::a::y"])


if __name__ == "__main__":
    unittest.main()
