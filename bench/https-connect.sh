#!/usr/bin/env bash
# What opening HTTPS connections costs a job: small uploads into a local
# cloud-protocol server (vornad on loopback, HTTPS with an authority made
# here), the CPU time of each job against the connections it opened.
#
#   bench/https-connect.sh [--runs N] [--files N] [--transfers N] BUILD...
#
# Each BUILD is a build folder holding src/apps/travix/travix and
# tools/vornad/vornad (Release; the first one's vornad serves every run).
# Every run uploads --files files (default 40) of 1 KiB with a fresh state
# folder, --transfers (default 4) at a time, --runs times (default 5) per
# build, under GNU time. The table gives, per build, the medians of the wall
# time and of the CPU time (user + system) of the job, and the connections
# vornad accepted for a run. SSL_CERT_FILE is passed on as it stands: set it
# to the system's bundle, or unset it, to see both cases.
set -euo pipefail

runs=5
files=40
transfers=4
builds=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --transfers) transfers=$2; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
    *) builds+=("$(cd "$1" && pwd)"); shift ;;
  esac
done
((${#builds[@]} > 0)) || { echo "name at least one build folder (see --help)" >&2; exit 2; }
for b in "${builds[@]}"; do
  [[ -x $b/src/apps/travix/travix && -x $b/tools/vornad/vornad ]] ||
    { echo "$b: no travix or vornad; run: ninja -C $b travix vornad" >&2; exit 1; }
done
command -v openssl >/dev/null || { echo "missing: openssl" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/https-connect.XXXXXX")
vornad_pid=""
cleanup() {
  [[ -z $vornad_pid ]] || { kill "$vornad_pid" 2>/dev/null; wait "$vornad_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

umask 077
python3 -c 'import secrets; print("AK" + secrets.token_hex(10), secrets.token_urlsafe(30))' >"$work/keys"
(
  cd "$work"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >srv.ext
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile srv.ext \
    -out srv.pem 2>/dev/null
)
mkdir "$work/src"
for i in $(seq "$files"); do head -c 1024 /dev/urandom >"$work/src/f$i"; done

"${builds[0]}/tools/vornad/vornad" --data "$work/data" --keys-file "$work/keys" --port 0 \
  --port-file "$work/port" --tls-cert "$work/srv.pem" --tls-key "$work/srv.key" \
  >"$work/vornad.out" 2>"$work/requests.log" &
vornad_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.1
done
[[ -s $work/port ]] || { echo "vornad did not start" >&2; exit 1; }
url="https://127.0.0.1:$(cat "$work/port")"
read -r ak sk <"$work/keys"

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); SSL_CERT_FILE=${SSL_CERT_FILE:-}"
echo
echo "| build | wall s | CPU s (user + system) | connections |"
echo "|---|---|---|---|"
n=0
for b in "${builds[@]}"; do
  : >"$work/times"
  for r in $(seq "$runs"); do
    n=$((n + 1))
    mark=$(wc -l <"$work/requests.log")
    rm -rf "$work/state"
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$b/src/apps/travix/travix" --state "$work/state" \
      --up-host "$url" --rs-host "$url" --ca-file "$work/ca.pem" --transfers "$transfers" "$work/src" \
      "vorna:access_key=$ak&bucket=bench&key_prefix=r$n%2F&secret_key=$sk" >"$work/out" 2>&1 ||
      { tail -5 "$work/out" >&2; exit 1; }
    conns=$(tail -n "+$((mark + 1))" "$work/requests.log" | sed -n 's/.* conn=\([0-9]*\)$/\1/p' | sort -u | wc -l)
    echo "$(cat "$work/time") $conns" >>"$work/times"
  done
  python3 - "$b" "$work/times" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[2])]
med = lambda i: statistics.median(r[i] for r in rows)
cpu = statistics.median(r[1] + r[2] for r in rows)
print("| %s | %.2f | %.2f | %d |" % (sys.argv[1], med(0), cpu, med(3)))
PY
done
