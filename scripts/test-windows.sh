#!/usr/bin/env bash
# Cross-builds the Windows programs and test programs (scripts/build-windows.sh),
# runs every Windows test program under wine in a fresh, headless wine prefix,
# then runs the end-to-end tests of the Windows travix and zendrycli: the
# Linux build's black-box tests labelled "wine", which start the Windows
# programs through wine and keep vornad and pyftpdlib as Linux peers on
# loopback. The Linux build ($ZENDRY_LINUX_BUILD, default build/test) is
# configured with -DZENDRY_WINDOWS_BUILD when it lacks it and only the test
# programs the end-to-end tests need are built in it.
# Prints the time of each phase; exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ZENDRY_WIN_BUILD:-build/windows}
linux=${ZENDRY_LINUX_BUILD:-build/test}
jobs=${ZENDRY_WIN_TEST_JOBS:-2}

t0=$SECONDS
# The test build: -O1 rather than the zip's -O3 (a third less compile time;
# the same checks, NDEBUG as in a release).
ZENDRY_WIN_RELEASE_FLAGS=${ZENDRY_WIN_RELEASE_FLAGS:--O1 -DNDEBUG} bash scripts/build-windows.sh
echo "test-windows: the Windows build took $((SECONDS - t0)) s"

# Test cases that cannot run under wine, as "<test program> <gtest pattern>"
# with the reason above each; scripts/wine-run.sh leaves them out.
skips=(
  # gtest built for Windows has only its simple regular expressions (no
  # brackets, no braces), so these matchers cannot be read there.
  "base_test LoggerTest.StdHeaderNamesTheCallSite"
  "base_test LogDeathTest.FatalWritesItsLineThenExits1"
  # The C runtime's localtime_s stops at the year 3000; the "wide year"
  # case (10000-01-01) reads back as 1899.
  "base_test LogHeader.FieldsAndFlagCombinations"
)
# Whole test programs that cannot run under wine, with the reason.
skip_programs=(
)

export WINEPREFIX=$PWD/$build/wineprefix
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export ZENDRY_WINE_SKIPS=$PWD/$build/wine-skips.txt
printf '%s\n' "${skips[@]}" >"$ZENDRY_WINE_SKIPS"

t0=$SECONDS
rm -rf "$WINEPREFIX"
wineboot --init >/dev/null 2>&1
wineserver -w
echo "test-windows: wine prefix made in $((SECONDS - t0)) s"

exclude=()
if [ ${#skip_programs[@]} -gt 0 ]; then
  exclude=(-E "^($(IFS='|'; echo "${skip_programs[*]}"))\$")
fi
status=0
t0=$SECONDS
# A Linux TMPDIR means nothing to a Windows program: the unit tests use the
# prefix's own temporary folder.
(unset TMPDIR; ctest --test-dir "$build" --output-on-failure --timeout 1800 -j "$jobs" \
  "${exclude[@]}") || status=$?
echo "test-windows: the Windows test programs ran under wine in $((SECONDS - t0)) s"
# Ends the wine server of this prefix only.
wineserver -k || true
unset ZENDRY_WINE_SKIPS

# The end-to-end tests: the Linux build knows the Windows build through
# ZENDRY_WINDOWS_BUILD.
t0=$SECONDS
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ -f "$linux/CMakeCache.txt" ]; then
  cmake -S . -B "$linux" -DZENDRY_WINDOWS_BUILD="$PWD/$build" >/dev/null
else
  cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZENDRY_SANITIZE=ON \
    -DZENDRY_BUILD_GUI=OFF -DZENDRY_WINDOWS_BUILD="$PWD/$build" >/dev/null
fi
cmake --build "$linux" -j "$(nproc)" --target engine_test cloud_test cli_test ftp_server_test \
  travix zendrycli vornad
echo "test-windows: the Linux test programs of the end-to-end tests built in $((SECONDS - t0)) s"

t0=$SECONDS
# Each Windows job starts a wine process (about a second before the program
# runs): the kill tests cut fewer jobs than on Linux unless asked otherwise.
export ZENDRY_KILL_JOBS=${ZENDRY_KILL_JOBS:-8}
ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  ctest --test-dir "$linux" -L wine --output-on-failure -j "$jobs" || status=$?
echo "test-windows: the end-to-end tests of the Windows programs ran under wine in $((SECONDS - t0)) s"
wineserver -k 2>/dev/null || true
exit $status
