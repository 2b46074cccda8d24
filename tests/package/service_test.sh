#!/usr/bin/env bash
# zendrycli sync as the systemd user unit runs it, with the real program: in
# the foreground, its log also on standard error when JOURNAL_STREAM names
# that stream (and only then), and a clean stop on SIGTERM or SIGINT: exit
# status 0, the process-id file removed, the stop logged.
#
# A stop while a run is uploading lets the run end first; a second signal ends
# the program at once.
#
#   service_test.sh ZENDRYCLI VORNAD
set -euo pipefail

cli=$1
vornad=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zendry-service.XXXXXX")
started=()
cleanup() {
  for p in "${started[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Polls a command until it succeeds, for at most 30 seconds.
eventually() {
  local end=$((SECONDS + 30))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.05
  done
}

# Waits for the background process $1 to end (at most 30 s, then kills it)
# and sets $status to its exit status (128 + N when signal N ended it).
wait_end() {
  local pid=$1
  # Gone or a zombie: it has ended and waits for "wait" to take its status.
  ended() { [ ! -e "/proc/$pid" ] || [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" = Z ]; }
  eventually ended || kill -KILL "$pid"
  status=0
  wait "$pid" || status=$?
}

# One daemon: NAME, the signal that stops it, and whether JOURNAL_STREAM names
# its standard error (yes) or another file (no).
run_case() {
  local name=$1 sig=$2 journal=$3
  local home=$work/$name
  mkdir -p "$home/src" "$home/dst" "$home/.zendry"
  printf '{"tasks": [{"src": "%s", "dest": "%s", "deletable": 0, "syncdur": 0}], "access_key": "AK", "secret_key": "SK", "report_mode": 0}' \
    "$home/src" "$home/dst" >"$home/.zendry/zendry.conf"
  echo "was there" >"$home/src/before.txt"
  : >"$home/err"
  : >"$home/elsewhere"
  local stream
  if [ "$journal" = yes ]; then
    stream=$(stat -c '%d:%i' "$home/err")
  else
    stream=$(stat -c '%d:%i' "$home/elsewhere")
  fi
  HOME=$home JOURNAL_STREAM=$stream "$cli" sync </dev/null >"$home/out" 2>>"$home/err" &
  local pid=$!
  started+=("$pid")
  local log=$home/.zendry/zendry.log

  eventually test -f "$home/dst/before.txt" || fail "$name: the service did not sync: $(cat "$log")"
  eventually grep -q "^$pid\$" "$home/.zendry/pid.zendrycli" || fail "$name: no process-id file"

  kill "-$sig" "$pid"
  wait_end "$pid"

  [ "$status" -eq 0 ] || fail "$name: SIG$sig ended the daemon with status $status: $(cat "$home/err")"
  [ ! -e "$home/.zendry/pid.zendrycli" ] || fail "$name: the process-id file is left behind"
  grep -q "Syncing $home/src => $home/dst" "$log" || fail "$name: log lacks the run: $(cat "$log")"
  grep -q "zendrycli: stopped" "$log" || fail "$name: log lacks the stop: $(cat "$log")"
  if [ "$journal" = yes ]; then
    cmp -s "$log" "$home/err" || fail "$name: the journal's copy differs from the log file:
--- log file:
$(cat "$log")
--- standard error:
$(cat "$home/err")"
  else
    [ ! -s "$home/err" ] || fail "$name: standard error is not the journal, yet got: $(cat "$home/err")"
  fi
}

# A daemon uploading into a bucket of a vornad that answers every request
# after 3 s, stopped by SIGTERM once the run has begun: with ONE signal the run
# ends ("Sync done!", the object in the bucket) before the program exits with
# 0; with TWO (the second after the stop has begun) the program ends at once
# by the signal, without waiting for the run.
slow_case() {
  local name=$1 signals=$2
  local home=$work/$name
  mkdir -p "$home/src" "$home/.zendry"
  echo "AK SK" >"$home/keys"
  "$vornad" --data "$home/data" --keys-file "$home/keys" --port 0 --port-file "$home/port" \
    --quiet --delay 3000 >/dev/null 2>&1 &
  started+=("$!")
  eventually test -s "$home/port" || { fail "$name: vornad did not start"; return; }
  local endpoint=http://127.0.0.1:$(cat "$home/port")
  printf '{"tasks": [{"src": "%s", "dest": "vorna:bucket=b", "deletable": 0, "syncdur": 0}], "access_key": "AK", "secret_key": "SK", "up_host": "%s", "rs_host": "%s", "report_mode": 0}' \
    "$home/src" "$endpoint" "$endpoint" >"$home/.zendry/zendry.conf"
  echo "uploaded while stopping" >"$home/src/file.txt"
  HOME=$home "$cli" sync </dev/null >"$home/out" 2>"$home/err" &
  local pid=$!
  started+=("$pid")
  local log=$home/.zendry/zendry.log
  eventually grep -qs "Syncing" "$log" || fail "$name: no run began: $(cat "$log")"
  kill -TERM "$pid"
  if [ "$signals" = two ]; then
    eventually grep -qs "stopping on signal" "$log" || fail "$name: the stop did not begin: $(cat "$log")"
    kill -TERM "$pid"
  fi
  local object
  wait_end "$pid"
  object=$("$vornad" ls --data "$home/data" b 2>/dev/null | cut -f2)
  # The order of the stop's and the run's lines in the log.
  local order
  order=$(grep -oE "zendrycli: stopping on signal|Sync done!|zendrycli: stopped" "$log" | tr '\n' '|')
  if [ "$signals" = one ]; then
    [ "$status" -eq 0 ] || fail "$name: ended with status $status: $(cat "$home/err")"
    [ "$order" = "zendrycli: stopping on signal|Sync done!|zendrycli: stopped|" ] ||
      fail "$name: the stop did not wait for the run: $(cat "$log")"
    [ "$object" = file.txt ] || fail "$name: bucket holds '$object': $(cat "$log")"
  else
    [ "$status" -eq $((128 + 15)) ] || fail "$name: the second SIGTERM did not end it at once (status $status)"
    [ "$order" = "zendrycli: stopping on signal|" ] ||
      fail "$name: the second SIGTERM waited for the run: $(cat "$log")"
  fi
}

run_case journal TERM yes
run_case terminal INT no
slow_case stop-waits-for-run one
slow_case second-signal two

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "zendrycli sync: journal copy and clean stops checked"
