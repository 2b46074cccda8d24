#!/usr/bin/env bash
# Sets up a machine and runs every test, in two phases:
#  1. Linux: installs the Debian packages the project needs, configures a
#     build with AddressSanitizer and UndefinedBehaviorSanitizer, builds
#     everything, runs the whole suite and each fuzz target for a while;
#  2. Windows: cross-builds the Windows programs and test programs and runs
#     them, and the end-to-end tests of the Windows programs, under wine
#     (scripts/test-windows.sh).
# Any failing test or sanitizer report makes it exit non-zero; the Windows
# phase runs even when the Linux one failed, so one run shows both.
# The Windows phase runs with ZENDRY_TEST_WINDOWS=1; until every Windows test
# passes under wine it is left out by default, and of CI.
# ZENDRY_WERROR=ON (CI sets it) makes the project's warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."

werror=${ZENDRY_WERROR:-OFF}
build=${ZENDRY_TEST_BUILD:-build/test}
status=0

linux_phase() {
  bash scripts/install-deps.sh

  # Let ccache reuse objects across clones in different folders.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZENDRY_SANITIZE=ON \
    -DZENDRY_WERROR="$werror"
  cmake --build "$build" -j "$(nproc)"

  # Sanitizer reports end the program with a failure, so they fail the test.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
  # The tests labelled wine belong to the Windows phase; a build folder the
  # Windows phase configured before has them too.
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600 -LE wine

  # Every fuzz target for a short while: saved crash inputs must stay fixed and
  # a fresh fault in a parser shows up here.
  bash scripts/fuzz.sh 20
}

t0=$SECONDS
# A subshell: "set -e" ends the phase at its first failure, not the script.
# (Not "(...) || status=$?": on the left of || bash ignores "set -e".)
set +e
(set -e; linux_phase)
status=$?
set -e
echo "test: the Linux phase took $((SECONDS - t0)) s (exit $status)"

if [ "${ZENDRY_TEST_WINDOWS:-0}" != 0 ]; then
  t0=$SECONDS
  set +e
  # The end-to-end tests of the Windows programs are the Linux build's.
  ZENDRY_WERROR=$werror ZENDRY_LINUX_BUILD=$build bash scripts/test-windows.sh
  wstatus=$?
  set -e
  echo "test: the Windows phase took $((SECONDS - t0)) s (exit $wstatus)"
  [ "$status" -ne 0 ] || status=$wstatus
fi
exit "$status"
