#!/usr/bin/env bash
# Runs a Windows program under wine: the emulator CTest puts before each
# Windows test program, and the runner the end-to-end tests of the Linux
# build start the Windows travix and zendrycli through (see
# testutil::BuiltProgram). wine's own chatter is off unless WINEDEBUG says
# otherwise. When $ZENDRY_WINE_SKIPS names a file of "<program> <gtest
# pattern>" lines, the cases of this program that match are left out.
#
# The prefix is $WINEPREFIX; when that is unset and $ZENDRY_WIN_PROGRAMS
# names a Windows build, the build's folder "wineprefix".
#
#   wine-run.sh PROGRAM.exe ARGS...   runs the program (same process: wine
#                                     replaces this shell)
#   wine-run.sh --start-server        makes the prefix if it is missing and
#                                     starts a wine server that stays until
#                                     --stop-server, with the prefix booted
#   wine-run.sh --stop-server         ends the prefix's wine server
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ] && [ -n "${ZENDRY_WIN_PROGRAMS:-}" ]; then
  export WINEPREFIX=$ZENDRY_WIN_PROGRAMS/wineprefix
fi
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

case ${1:-} in
  --start-server)
    : "${WINEPREFIX:?WINEPREFIX or ZENDRY_WIN_PROGRAMS must be set}"
    t0=$SECONDS
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      mkdir -p "$WINEPREFIX"
      wineboot --init </dev/null >/dev/null 2>&1
      wineserver -w
    fi
    # Exits 2 when this prefix has a server already: that one is used.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    # The first program of a fresh server starts wine's services (seconds);
    # one that does nothing takes that wait here, away from the tests.
    wine cmd /c exit </dev/null >/dev/null 2>&1
    echo "wine server of $WINEPREFIX ready in $((SECONDS - t0)) s"
    exit 0
    ;;
  --stop-server)
    : "${WINEPREFIX:?WINEPREFIX or ZENDRY_WIN_PROGRAMS must be set}"
    wineserver -k </dev/null >/dev/null 2>&1 || true
    exit 0
    ;;
esac

exe=$1
shift
if [ -n "${ZENDRY_WINE_SKIPS:-}" ] && [ -f "$ZENDRY_WINE_SKIPS" ]; then
  name=$(basename "$exe" .exe)
  skip=$(awk -v n="$name" '$1 == n { printf "%s%s", sep, $2; sep = ":" }' "$ZENDRY_WINE_SKIPS")
  if [ -n "$skip" ]; then
    export GTEST_FILTER="${GTEST_FILTER:-*}-$skip"
  fi
fi
exec wine "$exe" "$@"
