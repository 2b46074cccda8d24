#!/usr/bin/env bash
# Sets up a machine and runs every test: installs the Debian packages the
# project needs, configures a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds everything and runs the whole suite.
# Any failing test or sanitizer report makes it exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${ZENDRY_TEST_BUILD:-build/test}
# Let ccache reuse objects across clones in different folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZENDRY_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"

# Sanitizer reports end the program with a failure, so they fail the test.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
# Two minutes of changes synced into a local folder, a failing vornad and a
# dropping FTP server at once; every destination must end equal to the source.
bash scripts/soak.sh --minutes 2 --files 1000 --converge-minutes 2 --build "$build"
