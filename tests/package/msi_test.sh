#!/usr/bin/env bash
# Makes the Windows Installer package of a Windows build
# (scripts/package-windows.sh) and installs it under wine in a fresh prefix,
# as a user without administrator rights would: the installed programs run,
# from their folder and through the user's PATH; the tray program has its
# Start-menu shortcut and its start at log-on (AUTOSTART=0 leaves that out);
# removing the package leaves the prefix as it was, but for the user's own
# .zendry folder, which is kept untouched.
#
#   msi_test.sh WINDOWS_BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/zendry-msi-test.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# No Mono or Gecko downloads, and no menu entries written into the Linux
# desktop for the shortcuts the package makes.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# The Windows side finds its own profile folders.
unset USERPROFILE APPDATA LOCALAPPDATA
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- the package ---------------------------------------------------------------
msi=$work/zendry.msi
ZENDRY_WIN_BUILD=$build bash "$source_dir/scripts/package-windows.sh" "$msi" >"$work/package.log" 2>&1 ||
  { cat "$work/package.log" >&2; echo "FAIL: package-windows.sh" >&2; exit 1; }

# Per user: no ALLUSERS, and the summary says no elevation is needed (word
# count bit 8).
! msiinfo export "$msi" Property | grep -q '^ALLUSERS' || fail "the package sets ALLUSERS"
word_count=$(msiinfo suminfo "$msi" | sed -n 's/^Source: \([0-9]*\).*/\1/p')
(( (word_count & 8) != 0 )) || fail "the package asks for elevation (word count $word_count)"

# --- a fresh prefix, and what it holds before the install ------------------------
wineboot --init >/dev/null 2>&1
wineserver -w
win() { wine "$@" 2>/dev/null | tr -d '\r'; }
unix_path() { realpath -m "$(winepath -u "$1" 2>/dev/null)"; }
local_app_data=$(win cmd /c 'echo %LOCALAPPDATA%')
profile=$(unix_path "$(win cmd /c 'echo %USERPROFILE%')")
[ -d "$profile" ] || { echo "FAIL: no profile folder ($profile)" >&2; exit 1; }
install_dir="$local_app_data\\Programs\\Zendry"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
start_menu=$(unix_path "$(win cmd /c 'echo %APPDATA%')\\Microsoft\\Windows\\Start Menu\\Programs")

# Every file and folder of the prefix's drive (temporary files aside), and
# the registry values a package could leave: all of the user's, and the
# machine's installed programs, runs at log-on and environment; one line
# each with its key. Empty keys are left out: removing a value may take an
# emptied key with it (the user's Run key of a fresh prefix has no value),
# and Windows Installer keeps empty keys of its own.
registry_parts=(HKCU 'HKLM\Software\Microsoft\Windows\CurrentVersion'
  'HKLM\System\CurrentControlSet\Control\Session Manager\Environment')
snapshot() {
  (cd "$WINEPREFIX/drive_c" && find . -path './users/*/Temp' -prune -o -path './windows/temp' -prune -o -print |
    LC_ALL=C sort) >"$1.files"
  : >"$1.registry"
  for part in "${registry_parts[@]}"; do
    rm -f "$work/reg.txt"
    wine reg export "$part" "$(winepath -w "$work/reg.txt")" >/dev/null 2>&1 ||
      { echo "FAIL: reg export $part" >&2; exit 1; }
    iconv -f UTF-16 -t UTF-8 "$work/reg.txt" | tr -d '\r' |
      awk '/^\[/ { key = $0; next } NF { print key " " $0 }' >>"$1.registry"
  done
}
snapshot "$work/before"

install() {  # msiexec arguments after the package
  wine msiexec /i "$(winepath -w "$msi")" /qn "$@" >"$work/msiexec.log" 2>&1 ||
    { cat "$work/msiexec.log" >&2; fail "msiexec /i $* failed"; return 1; }
  wineserver -w
}
uninstall() {
  wine msiexec /x "$(winepath -w "$msi")" /qn >"$work/msiexec.log" 2>&1 ||
    { cat "$work/msiexec.log" >&2; fail "msiexec /x failed"; return 1; }
  wineserver -w
}
reg_value() {  # key name: the value's data, empty when there is none
  win reg query "$1" /v "$2" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

# --- installed with the defaults ---------------------------------------------------
install
dir=$(unix_path "$install_dir")
for p in zendrycli travix zendry; do
  [ -f "$dir/$p.exe" ] || fail "$p.exe is not in $install_dir"
done
cmp -s "$dir/zendrycli.exe" "$build/src/apps/zendrycli/zendrycli.exe" || fail "the installed zendrycli.exe is not the build's"
[ "$(win "$install_dir\\zendrycli.exe" version)" = "zendrycli v$version" ] ||
  fail "installed zendrycli.exe version: $(win "$install_dir\\zendrycli.exe" version)"
[ "$(win "$install_dir\\travix.exe" --version)" = "travix v$version" ] ||
  fail "installed travix.exe --version: $(win "$install_dir\\travix.exe" --version)"

# The console programs by name alone, from a new process that reads the
# user's PATH.
user_path=$(reg_value 'HKCU\Environment' Path)
[[ ";$user_path;" == *";$install_dir;"* || ";$user_path;" == *";$install_dir\\;"* ]] ||
  fail "the user's PATH does not hold $install_dir: '$user_path'"
[ "$(win cmd /c 'zendrycli version')" = "zendrycli v$version" ] ||
  fail "zendrycli is not found through PATH: $(win cmd /c 'zendrycli version')"

[ "$(reg_value "$run_key" Zendry)" = "\"$install_dir\\zendry.exe\"" ] ||
  fail "log-on start: '$(reg_value "$run_key" Zendry)'"
shortcut="$start_menu/Zendry.lnk"
if [ -f "$shortcut" ]; then
  # A shell link keeps its target's path in the code page or in UTF-16.
  target="$install_dir\\zendry.exe"
  target16=$(printf '%s' "$target" | iconv -t UTF-16LE | od -An -tx1 | tr -d ' \n')
  grep -aqF "$target" "$shortcut" || od -An -tx1 "$shortcut" | tr -d ' \n' | grep -q "$target16" ||
    fail "the shortcut does not start $target"
else
  fail "no Start-menu shortcut: $(ls "$start_menu")"
fi

# The user's own folder, made by the installed program.
mkdir -p "$profile/sync"
win "$install_dir\\zendrycli.exe" init AK SK "$(winepath -w "$profile/sync")" bucket >/dev/null
conf=$profile/.zendry/zendry.conf
[ -f "$conf" ] || fail "zendrycli init wrote no $conf"
rmdir "$profile/sync"
find "$profile/.zendry" -type f -exec sha256sum {} + | sort >"$work/user-files"

uninstall
snapshot "$work/after"
# Nothing of the package is left, and nothing else changed: the drive is as
# before but for the user's .zendry folder, whose files are as they were.
user_dir=./${profile#"$WINEPREFIX/drive_c/"}/.zendry
# Windows Installer's own cache folders stay once made, empty.
grep -v -e "^$user_dir\$" -e "^$user_dir/" -e '^\./windows/Installer$' \
  -e '^\./users/[^/]*/AppData/Roaming/Microsoft/Installer$' "$work/after.files" >"$work/after.rest" || true
diff -u "$work/before.files" "$work/after.rest" >&2 || fail "removal left files behind (or took some away)"
[ -f "$conf" ] || fail "removal took $conf away"
diff -u "$work/user-files" <(find "$profile/.zendry" -type f -exec sha256sum {} + | sort) >&2 ||
  fail "removal changed the user's .zendry folder"
diff -u "$work/before.registry" "$work/after.registry" >&2 || fail "removal left the registry changed"
for key in 'HKCU\Software\Zendry' 'HKLM\Software\Zendry'; do
  ! wine reg query "$key" >/dev/null 2>&1 || fail "removal left the key $key"
done

# --- installed without the start at log-on ---------------------------------------------
install AUTOSTART=0
[ -f "$dir/zendry.exe" ] || fail "AUTOSTART=0 left out the tray program"
[ -f "$shortcut" ] || fail "AUTOSTART=0 left out the shortcut"
[ -z "$(reg_value "$run_key" Zendry)" ] || fail "AUTOSTART=0 still starts at log-on: $(reg_value "$run_key" Zendry)"
uninstall
[ ! -e "$dir" ] || fail "the second removal left $dir"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "zendry.msi $version installed and removed under wine"
