#!/usr/bin/env python3
"""Self-test of check_modules.py on small trees with seeded faults."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_modules.py")

# A clean tree: base <- a <- b, two programs and two storages over them.
CLEAN = {
    "src/CMakeLists.txt": "set(ZENDRY_MODULES\n  base\n  a\n  b\n  stg/local\n  stg/ftp\n  apps/one\n  apps/two\n)\n",
    "cmake/ZendryModule.cmake":
        "function(zendry_module)\n"
        "  target_link_libraries(${name}_test PRIVATE zendry_${name} zendry_base GTest::gtest_main)\n"
        "endfunction()\n",
    "src/base/CMakeLists.txt": "zendry_module(RECURSE DEPS Threads::Threads)\n",
    "src/base/log/log.h": "#pragma once\n",
    "src/a/CMakeLists.txt": "zendry_module(DEPS zendry_base)\n",
    "src/a/a.h": '#include "base/log/log.h"\n',
    "src/b/CMakeLists.txt": "# b builds on a\nzendry_module(DEPS zendry_a\n  POSIX b_posix.cpp)\n",
    "src/b/b.h": '#include "a/a.h"\n#include <vector>\n#include "gtest/gtest.h"\n',
    "src/b/b.cpp": '#include "b/b.h"\n#include "base/log/log.h"  // through a\n',
    "src/stg/local/CMakeLists.txt": "zendry_module(DEPS zendry_b)\n",
    "src/stg/local/local.cpp": '#include "b/b.h"\n',
    "src/stg/ftp/CMakeLists.txt": "zendry_module(DEPS zendry_a)\n",
    "src/stg/ftp/ftp.cpp": '#include "a/a.h"\n',
    "src/apps/one/CMakeLists.txt": "add_executable(one main.cpp)\ntarget_link_libraries(one PRIVATE zendry_stg_local)\n",
    "src/apps/one/main.cpp": '#include "stg/local/local.h"\n#include "base/log/log.h"\n',
    "src/apps/two/CMakeLists.txt": "add_executable(two main.cpp)\ntarget_link_libraries(two PRIVATE zendry_stg_ftp)\n",
    "src/apps/two/main.cpp": '#include "stg/ftp/ftp.h"\n',
}


def write(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


class CheckModulesTest(unittest.TestCase):
    def run_on(self, changes):
        root = tempfile.mkdtemp(prefix="check-modules-")
        try:
            files = dict(CLEAN)
            files.update(changes)
            write(root, {k: v for k, v in files.items() if v is not None})
            r = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
            return r.returncode, r.stdout + r.stderr
        finally:
            shutil.rmtree(root)

    def test_cases(self):
        cases = [
            ("clean tree", {}, []),
            ("a cycle of includes", {"src/a/a.cpp": '#include "b/b.h"\n'},
             ["modules in a cycle: a -> b -> a", 'src/a/a.cpp includes "b/b.h" of module b, which a does not link']),
            ("a cycle of links", {"src/a/CMakeLists.txt": "zendry_module(DEPS zendry_base zendry_b)\n"},
             ["modules in a cycle: a -> b -> a"]),
            ("an include of a module not linked",
             {"src/stg/ftp/ftp.cpp": '#include "a/a.h"\n#include "b/b.h"\n'},
             ['src/stg/ftp/ftp.cpp includes "b/b.h" of module b, which stg/ftp does not link']),
            ("a test includes what only the program links",
             {"src/a/a_test.cpp": '#include "b/b.h"\n'},
             ['src/a/a_test.cpp includes "b/b.h" of module b, which its test program does not link']),
            ("a test includes what its test program links",
             {"src/a/a_test.cpp": '#include "b/b.h"\n',
              "src/a/CMakeLists.txt": "zendry_module(DEPS zendry_base)\ntarget_link_libraries(a_test PRIVATE zendry_b)\n"},
             []),
            ("a test includes what every test program links",
             {"src/a/a_test.cpp": '#include "base/log/log.h"\n'}, []),
            ("a commented-out link does not count",
             {"src/stg/ftp/CMakeLists.txt": "zendry_module(DEPS zendry_a)  # zendry_b\n",
              "src/stg/ftp/ftp.cpp": '#include "b/b.h"\n'},
             ['src/stg/ftp/ftp.cpp includes "b/b.h" of module b, which stg/ftp does not link']),
            ("a program includes another program",
             {"src/apps/two/main.cpp": '#include "apps/one/ver.h"\n',
              "src/apps/two/CMakeLists.txt": "add_executable(two main.cpp)\n"
                                             "target_link_libraries(two PRIVATE zendry_stg_ftp one)\n"},
             ["apps/two uses apps/one: no module uses another of the programs"]),
            ("a storage includes another storage",
             {"src/stg/local/local.cpp": '#include "stg/ftp/mime.h"\n',
              "src/stg/local/CMakeLists.txt": "zendry_module(DEPS zendry_b zendry_stg_ftp)\n"},
             ["stg/local uses stg/ftp: no module uses another of the storages"]),
            ("a dependant listed before its dependency",
             {"src/CMakeLists.txt": "set(ZENDRY_MODULES\n  base\n  b\n  a\n  stg/local\n  stg/ftp\n  apps/one\n  apps/two\n)\n"},
             ["src/CMakeLists.txt lists b before a, which it links"]),
            ("a module left out of the list",
             {"src/c/CMakeLists.txt": "zendry_module(DEPS zendry_base)\n"},
             ["module c is missing from ZENDRY_MODULES in src/CMakeLists.txt"]),
        ]
        for name, changes, want in cases:
            with self.subTest(name):
                rc, out = self.run_on(changes)
                if not want:
                    self.assertEqual(rc, 0, out)
                    continue
                self.assertEqual(rc, 1, out)
                for w in want:
                    self.assertIn(w, out)


if __name__ == "__main__":
    unittest.main()
