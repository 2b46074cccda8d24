#!/usr/bin/env bash
# The programs show the build's version (the CMake project version): zendrycli
# in the last line of its help text and with "version" (which needs no
# configuration folder), travix with --version (offered by its help text).
#
#   version_test.sh VERSION ZENDRYCLI TRAVIX
set -euo pipefail

version=$1
zendrycli=$2
travix=$3
home=$(mktemp -d "${TMPDIR:-/tmp}/zendry-version.XXXXXX")
trap 'rm -rf "$home"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Runs a program with HOME=$home and checks its exit status and whole output.
expect() {
  local want_out=$1
  shift
  local out status=0
  out=$(HOME=$home "$@" 2>&1; printf x) || status=$?
  out=${out%x}
  [ "$status" -eq 0 ] || fail "$* ended with status $status"
  [ "$out" = "$want_out" ] || fail "$* printed '$out', want '$want_out'"
}

expect "zendrycli v$version"$'\n' "$zendrycli" version
expect "travix v$version"$'\n' "$travix" --version
# "version" makes no configuration folder.
[ -z "$(ls -A "$home")" ] || fail "zendrycli version left $(ls -A "$home") in HOME"

help=$(HOME=$home "$zendrycli")
[ "${help##*$'\n'}" = "  zendrycli v$version" ] || fail "help text ends with '${help##*$'\n'}'"
# Read whole first: grep -q stops at the match, and a help text longer than
# the pipe's write would end travix with SIGPIPE.
travix_help=$("$travix" --help)
grep -q -- '--version' <<<"$travix_help" || fail "travix --help does not offer --version"

[ "$failures" -eq 0 ] || exit 1
echo "version $version shown by zendrycli and travix"
