#!/usr/bin/env python3
"""Fails when a project library holds a mutable global that is not allowed.

State that lives for the whole process (a folder set once, a logger, a pool
made on first use) makes tests depend on each other and hides what a part
needs; such things are handed down from each program's main instead. This
check reads the static libraries built from src/ with `nm` and lists every
object in a writable section (.data, .bss and their thread-local kin; not
.data.rel.ro, which is read-only once relocated). Function-local statics
count too: they are the same thing behind a function call.

Each entry of ALLOWED is a pattern over the demangled name and the reason
the object may stay. Anything else fails the check with its library.

usage: check_globals.py BUILD_DIR
"""
import os
import re
import subprocess
import sys

# (pattern over the demangled name, why it may stay)
ALLOWED = [
    (r"::Err[A-Z]\w*$|::SkipDir$|::NilInstance$|::errNoRename$|::errLink$",
     "sentinel error values and the null reporter: set during static "
     "initialisation, compared by identity, never assigned afterwards"),
    (r"^zendry::env::Env::Default\(\)::env$",
     "the process's real file system, handed down by each main as the Env"),
    (r"^zendry::zendry::Clock::Real\(\)::clock$",
     "the steady clock, stateless: the default clock of a service Context"),
    (r"^zendry::http::\(anonymous namespace\)::GlobalInit\(\)::once$",
     "curl_global_init must run once per process before any handle exists"),
    (r"^zendry::http::\(anonymous namespace\)::SystemCAs\(\)::cas$|"
     r"^zendry::http::\(anonymous namespace\)::TrustFor\(zendry::env::Env\*\)::shared$",
     "the system's certificate store, read once and never changed"),
    (r"^zendry::(local|vorna)::ConfigEx::Fields\(\)::fields$|"
     r"^zendry::cc::HomeEnvNames\(\)::names$|^zendry::mime::\(anonymous namespace\)::mimes\(\)::m$|"
     r"^zendry::fsw::PosixSys\(\)::sys$|^zendry::fsw::eventActionNames$|"
     r"^zendry::api::io::writeMultipart\(.*\)::kNone$|^zendry::local::SymlinkModeOf\(.*\)::symlinkModes$",
     "constant tables built on first use (or, for the inotify system calls, "
     "a stateless table of function pointers)"),
    (r"^zendry::reportor::\(anonymous namespace\)::registry\(\)::r$|"
     r"^zendry::reportor::html::Register\(\)::once$|"
     r"^zendry::stg::\(anonymous namespace\)::tables\(\)::t$|^zendry::stg::RegisterBuiltins\(\)::once$",
     "registries of storage schemes and report formats: filled once at "
     "start-up with the same entries in every process, read-only afterwards"),
    (r"^zendry::reportor::html::\(anonymous namespace\)::(templates\(\)::cache|errNoParse\(\)::err)$",
     "parsed forms of the built-in report templates, the same in every process"),
    (r"^zendry::changelog::v1::\(anonymous namespace\)::randomIdentity\(\)::rd$|"
     r"^zendry::retry::\(anonymous namespace\)::random64\(\)::gen$|"
     r"^zendry::uuid::\(anonymous namespace\)::g_incVal$|"
     r"^zendry::env::\(anonymous namespace\)::tempNameFor\(.*\)::rng$|^zendry::local::TempNameBeside\(.*\)::rng$|"
     r"^zendry::reportor::ScratchName\(.*\)::next$|"
     r"^zendry::testutil::TempDir::TempDir\(\)::counter$|"
     r"^zendry::vornad::\(anonymous namespace\)::connection_number$",
     "sources of random or unique numbers: no result depends on their state"),
    (r"^ctemplate::",
     "the template library's own header-defined objects"),
    (r"^zendry::env::\(anonymous namespace\)::PosixWritableFile::emptyPathAllowed_$",
     "whether this kernel accepts an empty path to linkat: learnt once, the "
     "same answer for the whole process"),
    (r"^zendry::sync::\(anonymous namespace\)::warnedBefore\(.*\)::(mu|warned)$",
     "names warned about once per process so a refused twin is not logged in "
     "every pass; only log lines depend on it"),
    (r"^zendry::zendry::\(anonymous namespace\)::instanceLock\(\)::held$",
     "the single-instance lock is held by the process until it ends"),
    (r"^zendry::tray::\(anonymous namespace\)::(signalPipe|quitMenu)$",
     "the Qt tray's end on SIGTERM: a signal handler can reach only globals, "
     "so it writes to a pipe the window thread reads"),
    (r"^zendry::tray::detail::\(anonymous namespace\)::previousHandler$",
     "Qt's message handler is one per process by Qt's design; the guard keeps "
     "the one it replaced to pass other messages on"),
    # Still process-wide, to be handed down from main:
    (r"^zendry::conf::\(anonymous namespace\)::S\(\)::s$", "to be handed down"),
    (r"^zendry::api::resumable::io::\(anonymous namespace\)::(limits|limitsMu|once|tasks)$", "to be handed down"),
    (r"^zendry::retry::\(anonymous namespace\)::(sleeper\(\)::s|sleeperMu)$", "to be handed down"),
    (r"^zendry::tray::\(anonymous namespace\)::(endRequested|endCode)$", "to be handed down"),
    (r"^zendry::log::Std\(\)::std$",
     "to be handed down: the process's logger, whose output and level each "
     "main (and tests) set; modules log through it without being handed it"),
    (r"^zendry::http::\(anonymous namespace\)::(caFile|caMu|noProgressMs)$", "to be handed down"),
    (r"^zendry::(http|rpc)::Default(Transport|Client)\(\)::(t|c)$", "to be handed down"),
]

WRITABLE = re.compile(r"^\.(bss|data|tbss|tdata)(\.|$)")
READ_ONLY = re.compile(r"^\.data\.rel\.ro(\.|$)")
# Objects the compiler, the sanitizers or library headers add.
NOT_OURS = re.compile(
    r"^(guard variable for |typeinfo|vtable|VTT|construction vtable|DW\.ref\.|__odr_asan|__asan|"
    r"__sancov|\.L|std::|__gnu_cxx::|__pstl::|fmt::|nlohmann::|testing::|httplib::|"
    r"_GLOBAL__|__tsan|__ubsan)")


def writable_objects(nm_output):
    """Yields the demangled names of objects in writable sections."""
    for line in nm_output.splitlines():
        fields = [f.strip() for f in line.split("|")]
        if len(fields) < 7 or fields[3] not in ("OBJECT", "TLS"):
            continue
        name, section = fields[0], fields[6]
        if not WRITABLE.match(section) or READ_ONLY.match(section):
            continue
        if NOT_OURS.match(name):
            continue
        yield name


def allowed(name):
    return any(re.search(pattern, name) for pattern, _ in ALLOWED)


def project_libraries(build_dir):
    for dirpath, dirnames, filenames in os.walk(build_dir):
        dirnames[:] = sorted(d for d in dirnames if d not in ("_deps", "CMakeFiles", "wineprefix"))
        for f in sorted(filenames):
            if f.startswith("lib") and f.endswith(".a") and not f.startswith(("libgtest", "libgmock", "libbenchmark")):
                yield os.path.join(dirpath, f)


def check(libraries, run_nm):
    """Returns 'library: name' for every mutable global not allowed."""
    found = set()
    for lib in libraries:
        for name in writable_objects(run_nm(lib)):
            if not allowed(name):
                found.add(f"{os.path.basename(lib)}: {name}")
    return sorted(found)


def nm(path):
    return subprocess.run(["nm", "-C", "-f", "sysv", "--defined-only", path],
                          check=True, capture_output=True, text=True).stdout


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    libs = list(project_libraries(argv[1]))
    if not libs:
        print(f"no project libraries under {argv[1]}", file=sys.stderr)
        return 2
    problems = check(libs, nm)
    for p in problems:
        print(f"mutable global: {p}")
    if problems:
        print("hand the state down from main in a context, or add it to ALLOWED in "
              "tests/globals/check_globals.py with the reason it may stay", file=sys.stderr)
        return 1
    print(f"{len(libs)} libraries, no mutable global beyond the allowed ones")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
