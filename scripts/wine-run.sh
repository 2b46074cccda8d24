#!/usr/bin/env bash
# Runs a Windows program under wine: the emulator CTest puts before each
# Windows test program. The prefix is $WINEPREFIX (scripts/test-windows.sh
# makes a fresh one); wine's own chatter is off unless WINEDEBUG says
# otherwise. When $ZENDRY_WINE_SKIPS names a file of "<program> <gtest
# pattern>" lines, the cases of this program that match are left out.
set -euo pipefail
exe=$1
shift
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ -n "${ZENDRY_WINE_SKIPS:-}" ] && [ -f "$ZENDRY_WINE_SKIPS" ]; then
  name=$(basename "$exe" .exe)
  skip=$(awk -v n="$name" '$1 == n { printf "%s%s", sep, $2; sep = ":" }' "$ZENDRY_WINE_SKIPS")
  if [ -n "$skip" ]; then
    export GTEST_FILTER="${GTEST_FILTER:-*}-$skip"
  fi
fi
exec wine "$exe" "$@"
