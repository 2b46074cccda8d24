#!/usr/bin/env bash
# End-to-end test of zendry.exe under wine on a virtual X display (Xvfb)
# with a system tray (trayer), against the Linux vornad over loopback:
#
#  1. the first start (no zendry.conf) opens the settings dialog with its
#     title, labels and masked secret field; cancel ends the program with
#     status 0 and writes nothing;
#  2. with a zendry.conf that names the vornad hosts but has no account keys
#     the dialog opens again; OK with the keys, a folder and a bucket writes
#     the file (the hosts kept byte for byte) and the program syncs the
#     folder into vornad without a restart;
#  3. a left click shows the log window, which holds the newest lines of
#     the log and drops the oldest while thousands of files are synchronised;
#  4. a second zendry.exe and "zendrycli.exe sync" are refused while it runs;
#  5. closing the main window ends the program with status 0.
#
# Usage: wintray_e2e.sh <windows build folder> <linux build folder>
# WINEPREFIX may name a prefix made before (wineboot --init) for tests
# only: its user's .zendry folder is removed first. Otherwise a prefix is
# made in the work folder. Wine gives Windows programs their own home (the
# prefix's user folder), so the configuration folder is there.
set -euo pipefail

win=$(cd "$1" && pwd)
lin=$(cd "$2" && pwd)
exe=$win/src/apps/zendry_win/zendry.exe
drv=$win/src/apps/zendry_win/windriver.exe
cli=$win/src/apps/zendrycli/zendrycli.exe
vornad=$lin/tools/vornad/vornad
for f in "$exe" "$drv" "$cli" "$vornad"; do
  [ -x "$f" ] || { echo "missing: $f" >&2; exit 2; }
done

work=$(mktemp -d /tmp/wintray-e2e.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$work/prefix}
mkdir -p "$work/src" "$work/data"
cd "$work"

pids=()
cleanup() {
  local rc=$?
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ "$rc" -eq 0 ]; then rm -rf "$work"; else echo "kept: $work" >&2; fi
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

# Waits up to $1 seconds for the command after it to succeed.
eventually() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

driver() { wine "$drv" "$@" 2>/dev/null | tr -d '\r'; }

# The display and its tray.
exec 5> "$work/display"
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
eventually 20 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(head -n 1 "$work/display")
trayer --edge top --align right --widthtype pixel --width 200 >/dev/null 2>&1 &
pids+=($!)
if [ ! -d "$WINEPREFIX" ]; then
  wineboot --init >/dev/null 2>&1
  wineserver -w
fi

# The cloud side.
echo "AK SK" > "$work/keys.txt"
"$vornad" --data "$work/data" --keys-file "$work/keys.txt" > "$work/vornad.out" 2> "$work/vornad.log" &
pids+=($!)
eventually 20 grep -q 'listening on' "$work/vornad.out" || fail "vornad did not start"
addr=$(sed -n 's/.*listening on //p' "$work/vornad.out" | head -n 1)

zdir=$WINEPREFIX/drive_c/users/$(id -un)/.zendry
rm -rf "$zdir"
conf=$zdir/zendry.conf
step "first start without zendry.conf: the dialog opens; cancel ends with 0"
wine "$exe" > "$work/z1.out" 2>&1 &
z=$!
pids+=($z)
eventually 60 driver wait-dialog 1000 > "$work/dialog.txt" || fail "no settings dialog"
cat "$work/dialog.txt"
grep -qx 'title=Zendry 同步配置' "$work/dialog.txt" || fail "dialog title"
for l in 'label0=AccessKey:' 'label1=SecretKey:' 'label2=同步源目录:' 'label3=空间名(Bucket):' 'label4=Key前缀:' \
         'ok=确认(&O)' 'cancel=取消(&C)' 'secret-masked=1' 'field0=' 'field2='; do
  grep -qxF "$l" "$work/dialog.txt" || fail "dialog: $l"
done
driver cancel || fail "cancel"
wait "$z" && rc=0 || rc=$?
[ "$rc" -eq 0 ] || fail "cancel at start-up ended with $rc"
[ ! -e "$conf" ] || fail "cancel wrote $conf"

step "settings OK starts the sync into vornad"
head -c 3000 /dev/urandom > "$work/src/first.bin"
mkdir -p "$work/src/many"
for i in $(seq 1 6000); do echo "file $i" > "$work/src/many/f$i.txt"; done
mkdir -p "$zdir"
printf '{\n  # the local server\n  "up_host": "http://%s",\n  "rs_host": "http://%s"\n}\n' "$addr" "$addr" > "$conf"
wine "$exe" > "$work/z2.out" 2>&1 &
z=$!
pids+=($z)
eventually 60 driver wait-dialog 1000 > /dev/null || fail "no settings dialog with a keyless file"
# The folder as a rooted path without a drive: the local storage takes
# only such paths as absolute so far, and wine puts them on the current
# drive (Z:, the Linux root).
driver settings AK SK "$work/src" bucket1 'pre/' || fail "settings"
eventually 30 grep -q '"access_key"' "$conf" || fail "zendry.conf not written"
cat "$conf"
grep -qF "\"up_host\": \"http://$addr\"" "$conf" || fail "the hand-written host was not kept"
grep -qF '# the local server' "$conf" || fail "the comment was not kept"
eventually 180 sh -c "'$vornad' ls --data '$work/data' bucket1 2>/dev/null | grep -q 'pre/first.bin'" \
  || fail "first.bin did not reach vornad"
eventually 1500 sh -c "[ \$('$vornad' ls --data '$work/data' bucket1 2>/dev/null | grep -c 'pre/many/') -ge 6000 ]" \
  || fail "the 6000 files did not reach vornad"
"$vornad" cat --data "$work/data" bucket1 pre/first.bin | cmp - "$work/src/first.bin" || fail "content differs"

step "the log window: shown by a click, holding the log, bounded"
driver click | grep -qx 'visible=1' || fail "a click did not show the window"
lines=$(driver log-lines)
echo "log view lines: $lines"
file_lines=$(wc -l < "$zdir/zendry.log")
echo "log file lines: $file_lines"
[ "$lines" -gt 100 ] || fail "the log view holds only $lines lines"
[ "$lines" -le 10501 ] || fail "the log view is not bounded: $lines lines"
# The newest lines are there (the view may be a moment behind the file);
# with more than the bound written, the oldest (the start-up's "confDir:")
# have gone.
last=$(grep -v '^ ==>' "$zdir/zendry.log" | tail -n 1 | cut -c 28-)
viewHasLast() { driver log-text > "$work/view.txt" && grep -qF -- "$last" "$work/view.txt"; }
eventually 120 viewHasLast || fail "the log view lacks the newest line: $last"
if [ "$file_lines" -gt 10500 ]; then
  ! grep -q 'confDir:' "$work/view.txt" || fail "the oldest lines were not dropped"
else
  grep -q 'confDir:' "$work/view.txt" || fail "the log view lacks the first line"
fi
driver click | grep -qx 'visible=0' || fail "a second click did not hide the window"

step "a second zendry.exe and zendrycli.exe sync are refused"
wine "$exe" > "$work/z3.out" 2>&1 && rc=0 || rc=$?
[ "$rc" -eq 1 ] || fail "a second zendry.exe ended with $rc"
# zendrycli refuses with its message (and, as it stands, status 0); what
# counts here is that it ends instead of syncing beside the tray.
timeout 60 wine "$cli" sync > "$work/cli.out" 2>&1 && rc=0 || rc=$?
[ "$rc" -ne 124 ] || fail "zendrycli.exe sync ran beside the tray"
grep -q 'running already' "$work/cli.out" || fail "zendrycli.exe sync was not refused: $(cat "$work/cli.out")"
driver wait-main 1000 || fail "the running copy went away"

step "closing the main window ends the program"
driver close
wait "$z" && rc=0 || rc=$?
[ "$rc" -eq 0 ] || fail "closing ended with $rc"
echo "PASS"
