#!/usr/bin/env bash
# A fault soak of every kind of destination at once. `zendrycli sync` (with a
# throw-away HOME) watches a tree of a few thousand files while a stream of
# random edits, creates, renames and deletes runs against it, and mirrors it
# through one fan-out task into a local folder, a bucket of vornad that
# fails, drops and delays requests and reports wrong block checksums, and an
# FTP server that drops connections at random. When the stream stops, every
# destination must equal the source within a few runs: no file lost, corrupt
# or extra. Prints what it checked and the figures; exits non-zero on any
# difference.
#
#   bash scripts/soak.sh [--minutes N] [--files N] [--build DIR] [--seed N]
#                        [--converge-runs N] [--converge-minutes N] [--keep]
#
# After the stream stops the destinations must match within --converge-runs
# runs (default 6) and --converge-minutes (default 6; failed runs are retried
# after a pause that doubles from 5 s).
#
# The programs come from the build folder (--build, else $ZENDRY_SOAK_BUILD,
# else build/test), which must hold zendrycli and vornad.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

minutes=10
files=5000
build=${ZENDRY_SOAK_BUILD:-build/test}
seed=$RANDOM
converge_runs=6
converge_minutes=6
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --converge-runs) converge_runs=$2; shift 2 ;;
    --converge-minutes) converge_minutes=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "soak: unknown option $1" >&2; exit 2 ;;
  esac
done
case "$build" in /*) ;; *) build=$root/$build ;; esac
zendrycli=$build/src/apps/zendrycli/zendrycli
vornad=$build/tools/vornad/vornad
for p in "$zendrycli" "$vornad"; do
  [ -x "$p" ] || { echo "soak: $p is missing; build zendrycli and vornad first" >&2; exit 2; }
done
# The Debian interpreter, which has pyftpdlib (scripts/install-deps.sh).
py=/usr/bin/python3
tree=$root/tests/soak/tree.py

work=$(mktemp -d "${TMPDIR:-/tmp}/zendry-soak.XXXXXX")
export HOME=$work/home
src=$work/src
mkdir -p "$HOME/.zendry" "$src" "$work/local" "$work/ftp" "$work/vornad"
daemon="" server="" ftpd="" churner=""

stop() {
  local p=$1
  if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$churner"; stop "$daemon"; stop "$server"; stop "$ftpd"
  if [ "$keep" = 1 ]; then echo "soak folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
# Killed (a test time-out, Ctrl-C): the servers and the daemon go too.
trap 'exit 143' TERM INT

wait_for() {  # waits up to 20 s for a shell test to hold
  local i
  for i in $(seq 1 200); do
    if eval "$1"; then return 0; fi
    sleep 0.1
  done
  echo "soak: gave up waiting for: $1" >&2
  return 1
}

echo "soak: seed $seed, $files files, $minutes minute(s) of changes, programs from $build"
"$py" "$tree" make "$src" "$files" "$seed"

# vornad: every 13th request fails with 503; about one request in 60 is
# carried out but its reply cut off; about one block put in 20 reports a
# wrong checksum; every reply waits 2 ms.
access_key=soak-$seed
secret_key=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s %s\n' "$access_key" "$secret_key" > "$work/vornad/keys.txt"
randlist() {  # N numbers from 1..MAX, comma separated
  "$py" -c "import random,sys; r=random.Random(int(sys.argv[3])); print(','.join(str(x) for x in sorted(r.sample(range(1,int(sys.argv[2])),int(sys.argv[1])))))" "$@"
}
drops=$(randlist $((minutes * 400 + 200)) $((minutes * 24000 + 12000)) "$seed")
badcrc=$(randlist $((minutes * 30 + 20)) $((minutes * 600 + 400)) $((seed + 1)))
"$vornad" --data "$work/vornad/data" --keys-file "$work/vornad/keys.txt" --port 0 \
  --port-file "$work/vornad/port" --quiet --fail-every 13 --drop "$drops" --bad-crc "$badcrc" \
  --delay 2 > "$work/vornad/out.log" 2>&1 &
server=$!
wait_for '[ -s "$work/vornad/port" ]'
endpoint=http://127.0.0.1:$(cat "$work/vornad/port")

ftp_pw=pw$seed
"$py" "$root/tests/soak/flaky_ftpd.py" --root "$work/ftp" --user soak --password "$ftp_pw" \
  --seed "$seed" --stats "$work/ftpd-stats.json" > "$work/ftpd.out" 2> "$work/ftpd.err" &
ftpd=$!
wait_for 'grep -qs "^PORT " "$work/ftpd.out"'
ftp_port=$(sed -n 's/^PORT //p' "$work/ftpd.out")

dest="$work/local;vorna:bucket=soak&threshold=65536;ftp://soak:$ftp_pw@127.0.0.1:$ftp_port/"
cat > "$HOME/.zendry/zendry.conf" <<CONF
{
  "tasks": [
    {"src": "$src", "dest": "$dest", "deletable": 1, "syncdur": 1}
  ],
  "access_key": "$access_key",
  "secret_key": "$secret_key",
  "up_host": "$endpoint",
  "rs_host": "$endpoint",
  "debug_level": 1
}
CONF
chmod 600 "$HOME/.zendry/zendry.conf"
log=$HOME/.zendry/zendry.log

"$zendrycli" sync > "$work/zendrycli.out" 2>&1 &
daemon=$!
wait_for '[ -f "$HOME/.zendry/pid.zendrycli" ]'
started=$(date +%s)
echo "soak: zendrycli sync runs (pid $daemon); changing the tree for $minutes minute(s)"
"$py" "$tree" churn "$src" $((minutes * 60)) "$seed" "$work/churn.json" &
churner=$!
wait "$churner"
churner=""
stopped=$(date +%s)

runs() { grep -c 'Syncing ' "$log" || true; }
retries() { grep -c 'retry in ' "$log" || true; }
same() { "$py" "$tree" compare "$src" --local "$work/local" --vornad "$work/vornad/data" soak \
  --ftp "$work/ftp" "$@"; }
alive() { kill -0 "$daemon" 2>/dev/null; }

# Converged once a run has ended after the stream stopped and every
# destination matches; a run in progress or a retry pause is waited out.
runs_at_stop=$(runs)
echo "soak: stream stopped after $((stopped - started)) s; waiting for up to $converge_runs runs" \
  "and $converge_minutes minute(s)"
deadline=$(( stopped + ${converge_minutes%.*} * 60 ))
converged=0
while alive; do
  after=$(( $(runs) - runs_at_stop ))
  if same --quiet; then converged=1; break; fi
  if [ "$after" -gt "$converge_runs" ] || [ "$(date +%s)" -gt "$deadline" ]; then break; fi
  sleep 2
done
done_at=$(date +%s)
after=$(( $(runs) - runs_at_stop ))

"$zendrycli" stop > /dev/null 2>&1 || true
daemon_status=0
wait "$daemon" 2>/dev/null || daemon_status=$?
daemon=""
stop "$server"; server=""
stop "$ftpd"; ftpd=""

echo
echo "== what was checked: every file of the source (path and SHA-256 of the bytes)"
echo "   against the local folder, the objects of vornad's bucket (its data folder)"
echo "   and the FTP server's root folder on disk"
result=0
same || result=1
echo
echo "== figures"
"$py" - "$work/churn.json" "$work/ftpd-stats.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
print("  operations     %d (%s) in %d bursts; %d files at the end" % (
    c["operations"], ", ".join("%s %d" % (k, c[k]) for k in
    ("edit", "create", "rename", "move", "delete", "rename_dir")), c["bursts"], c["files_at_end"]))
try:
    f = json.load(open(sys.argv[2]))
    print("  FTP server     %d commands; connections dropped: %d before a command, %d instead of "
          "its reply, %d in an upload" % (f["commands"], f["before"], f["after"], f["mid_upload"]))
except (OSError, ValueError):
    print("  FTP server     no statistics written")
PY
echo "  runs           $(runs) in all, $after after the stream stopped"
echo "  failed runs    $(retries) (\"retry in\" lines of the log)"
echo "  warnings       $(grep -c 'WARN\|\[W\]' "$log" || true) log lines"
echo "  converge       $((done_at - stopped)) s after the stream stopped"
if [ "$converged" != 1 ]; then
  echo "soak: FAILED: the destinations did not converge within $converge_runs runs and" \
    "$converge_minutes minute(s) after the stream stopped" >&2
  result=1
fi
if [ "$daemon_status" != 0 ]; then
  echo "soak: FAILED: zendrycli sync ended with status $daemon_status" >&2
  tail -n 20 "$work/zendrycli.out" >&2
  result=1
fi
if [ "$result" != 0 ]; then
  echo "soak: the last lines of the log:" >&2
  tail -n 30 "$log" >&2
  keep=1
fi
exit $result
