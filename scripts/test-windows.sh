#!/usr/bin/env bash
# Cross-builds the Windows programs and test programs (scripts/build-windows.sh)
# and runs every test program under wine in a fresh, headless wine prefix.
# Prints ctest's summary; exits non-zero when any test program fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build-windows.sh
build=${ZENDRY_WIN_BUILD:-build/windows}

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
# A Linux TMPDIR means nothing to a Windows program: the tests use the
# prefix's own temporary folder.
unset TMPDIR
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
ctest --test-dir "$build" --output-on-failure --timeout 1800 -j "${ZENDRY_WIN_TEST_JOBS:-2}" \
  "${exclude[@]}" || status=$?
echo "test-windows: the test programs ran under wine in $((SECONDS - t0)) s"
# Ends the wine server of this prefix only.
wineserver -k || true
exit $status
