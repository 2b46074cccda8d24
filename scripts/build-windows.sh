#!/usr/bin/env bash
# Cross-builds the Windows programs and test programs with mingw-w64 on
# Debian: builds (or reuses) the third-party libraries, configures
# build/windows with cmake/mingw-w64.cmake, builds everything and packs the
# programs into build/windows/zendry-windows.zip. The programs are linked
# statically, so the zip needs no DLLs.
set -euo pipefail
cd "$(dirname "$0")/.."

deps=$(bash scripts/windows-deps.sh | tail -n 1)
build=${ZENDRY_WIN_BUILD:-build/windows}
type=${ZENDRY_WIN_BUILD_TYPE:-Release}
# The optimisation of a Release build; scripts/test-windows.sh asks for -O1,
# which compiles about a third faster than -O3 from the same sources.
release_flags=${ZENDRY_WIN_RELEASE_FLAGS:--O3 -DNDEBUG}
# Let ccache reuse objects across clones in different folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

t0=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" \
  -DZENDRY_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE="$type" -DZENDRY_SANITIZE=OFF -DZENDRY_BUILD_GUI=OFF \
  -DZENDRY_WERROR="${ZENDRY_WERROR:-OFF}" -DCMAKE_CXX_FLAGS_RELEASE="$release_flags"
cmake --build "$build" -j "${ZENDRY_WIN_JOBS:-$(nproc)}"

programs=()
for p in src/apps/zendrycli/zendrycli.exe src/apps/travix/travix.exe src/apps/zendry_win/zendry.exe \
  tools/vornad/vornad.exe; do
  [ -f "$build/$p" ] && programs+=("$build/$p")
done
rm -f "$build/zendry-windows.zip"
zip -j -q "$build/zendry-windows.zip" "${programs[@]}" README.md
echo "build-windows: $build/zendry-windows.zip ($((SECONDS - t0)) s to configure and build)"
