#!/usr/bin/env python3
"""Fails when the module graph of src/ is not what its README promises.

A module is a folder under src/ with a CMakeLists.txt; a source file belongs
to the nearest such folder above it. What a module links is read from its
CMakeLists.txt: the DEPS of zendry_module(...) and the target_link_libraries
of the targets the file defines (those of test programs, "<name>_test",
count for the module's tests only). What it uses is read from the
#include "..." lines of its files: an include names the module of the
folder it lies in (a generated header, such as base/ver/ver.h, too).

The check fails on
  - a cycle between modules, counting both what they link and what their
    non-test files include;
  - an include of a module that the including module does not link, directly
    or through what it links (tests: through what the test program links);
  - an include or a link sideways between programs (apps/*) or between
    storages (stg/local, stg/ftp, stg/vorna): what they share belongs in a
    lower module;
  - a module missing from the list in src/CMakeLists.txt, or listed after a
    module that links it (the list keeps dependencies before dependants).

usage: check_modules.py SOURCE_ROOT
"""
import os
import re
import sys

SUFFIXES = (".cpp", ".cc", ".h", ".hpp", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CALL = re.compile(r"\b(zendry_module|target_link_libraries|add_library|add_executable)\s*\(([^()]*)\)", re.S)
KEYWORDS = {"DEPS", "RECURSE", "POSIX", "WINDOWS", "PUBLIC", "PRIVATE", "INTERFACE", "STATIC", "SHARED"}

# Groups of modules that must not use each other: each stands beside the
# others on top of what they share.
SIDEWAYS = {
    "programs": lambda m: m.startswith("apps/"),
    "storages": lambda m: m in ("stg/local", "stg/ftp", "stg/vorna"),
}


def strip_cmake_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


class Module:
    def __init__(self, path):
        self.path = path
        self.targets = set()
        self.deps = set()       # target names linked by the module's own targets
        self.test_deps = set()  # target names linked by its test programs
        self.files = []


def find_modules(src):
    modules = {}
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        if "CMakeLists.txt" not in filenames or dirpath == src:
            continue
        rel = os.path.relpath(dirpath, src).replace(os.sep, "/")
        m = Module(rel)
        with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
            text = strip_cmake_comments(f.read())
        for call, args in CALL.findall(text):
            words = args.split()
            if call == "zendry_module":
                m.targets.add("zendry_" + rel.replace("/", "_"))
                deps, on = [], False
                for w in words:
                    if w in KEYWORDS:
                        on = w == "DEPS"
                    elif on:
                        deps.append(w)
                m.deps.update(deps)
            elif call in ("add_library", "add_executable") and words:
                m.targets.add(words[0])
            elif call == "target_link_libraries" and words:
                items = [w for w in words[1:] if w not in KEYWORDS]
                (m.test_deps if words[0].endswith("_test") else m.deps).update(items)
        modules[rel] = m
    return modules


def module_of(rel_dir, modules):
    """The module a folder (relative to src/) lies in, or None."""
    parts = rel_dir.split("/") if rel_dir else []
    while parts:
        cand = "/".join(parts)
        if cand in modules:
            return cand
        parts.pop()
    return None


def collect_files(src, modules):
    for dirpath, _, filenames in os.walk(src):
        rel_dir = os.path.relpath(dirpath, src).replace(os.sep, "/")
        owner = module_of("" if rel_dir == "." else rel_dir, modules)
        if owner is None:
            continue
        for name in sorted(filenames):
            if name.endswith(SUFFIXES):
                modules[owner].files.append(os.path.join(dirpath, name))


def every_test_links(root):
    """What cmake/ZendryModule.cmake links into every module's test program."""
    path = os.path.join(root, "cmake", "ZendryModule.cmake")
    if not os.path.exists(path):
        return set()
    with open(path, encoding="utf-8") as f:
        text = strip_cmake_comments(f.read())
    m = re.search(r"target_link_libraries\(\$\{name\}_test\s+PRIVATE([^)]*)\)", text)
    return set(m.group(1).split()) if m else set()


def resolve(names, by_target):
    return {by_target[n] for n in names if n in by_target}


def closure(start, edges):
    seen, todo = set(), list(start)
    while todo:
        m = todo.pop()
        if m in seen:
            continue
        seen.add(m)
        todo.extend(edges.get(m, ()))
    return seen


def find_cycle(edges):
    """One cycle of the graph as a list of nodes (first == last), or None."""
    WHITE, GREY, BLACK = 0, 1, 2
    color = {n: WHITE for n in edges}
    stack = []

    def visit(n):
        color[n] = GREY
        stack.append(n)
        for d in sorted(edges.get(n, ())):
            if color.get(d, WHITE) == GREY:
                return stack[stack.index(d):] + [d]
            if color.get(d, WHITE) == WHITE:
                found = visit(d)
                if found:
                    return found
        stack.pop()
        color[n] = BLACK
        return None

    for n in sorted(edges):
        if color[n] == WHITE:
            found = visit(n)
            if found:
                return found
    return None


def listed_modules(src):
    path = os.path.join(src, "CMakeLists.txt")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        text = strip_cmake_comments(f.read())
    m = re.search(r"set\s*\(\s*ZENDRY_MODULES\s+([^)]*)\)", text)
    return m.group(1).split() if m else None


def check(root):
    src = os.path.join(root, "src")
    modules = find_modules(src)
    collect_files(src, modules)
    by_target = {t: m.path for m in modules.values() for t in m.targets}
    links = {p: resolve(m.deps, by_target) - {p} for p, m in modules.items()}
    all_tests = every_test_links(root)
    problems = []

    uses = {p: set(links[p]) for p in modules}  # links and includes of non-test files
    for p, m in sorted(modules.items()):
        reach = closure(links[p], links) | {p}
        test_reach = closure(links[p] | resolve(m.test_deps | all_tests, by_target), links) | {p}
        for path in m.files:
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            is_test = re.search(r"_test\.(cpp|cc)$", path) is not None
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                target = module_of(os.path.dirname(inc), modules)
                if target is None or target == p:
                    continue
                if not is_test:
                    uses[p].add(target)
                if target not in (test_reach if is_test else reach):
                    problems.append("%s includes \"%s\" of module %s, which %s does not link"
                                    % (rel, inc, target, "its test program" if is_test else p))

    for group, member in SIDEWAYS.items():
        for p in sorted(modules):
            if not member(p):
                continue
            for q in sorted(uses[p]):
                if member(q):
                    problems.append("%s uses %s: no module uses another of the %s; move what they share "
                                    "into a lower module" % (p, q, group))

    cycle = find_cycle(uses)
    if cycle:
        problems.append("modules in a cycle: " + " -> ".join(cycle))

    listed = listed_modules(src)
    if listed is not None:
        for p in sorted(set(modules) - set(listed)):
            problems.append("module %s is missing from ZENDRY_MODULES in src/CMakeLists.txt" % p)
        pos = {p: i for i, p in enumerate(listed)}
        for p in listed:
            for d in sorted(links.get(p, ())):
                if d in pos and pos[d] > pos[p]:
                    problems.append("src/CMakeLists.txt lists %s before %s, which it links" % (p, d))
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    if problems:
        print("%d problem(s) in the module graph" % len(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
