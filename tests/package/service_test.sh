#!/usr/bin/env bash
# zendrycli sync as the systemd user unit runs it, with the real program: in
# the foreground, its log also on standard error when JOURNAL_STREAM names
# that stream (and only then), and a clean stop on SIGTERM or SIGINT: exit
# status 0, the process-id file removed, the stop logged.
#
#   service_test.sh ZENDRYCLI
set -euo pipefail

cli=$1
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
  # Gone or a zombie: it has ended and waits for "wait" to take its status.
  ended() { [ ! -e "/proc/$pid" ] || [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" = Z ]; }
  eventually ended || { fail "$name: SIG$sig did not stop the daemon"; kill -KILL "$pid"; }
  local status=0
  wait "$pid" || status=$?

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

run_case journal TERM yes
run_case terminal INT no

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "zendrycli sync: journal copy and clean stops checked"
