#!/usr/bin/env bash
# Resume across a restart of the server: one large file uploaded by travix
# into a local cloud-protocol server (vornad on loopback), travix killed
# (SIGKILL) once half of the file has reached the server, vornad stopped and
# started again on the same data folder, then travix run again to the end.
#
#   bench/cloud-resume.sh [--build DIR] [--mib N] [--kill-at PERCENT] [--keep]
#
# --mib N: the file's size in MiB (default 300). --kill-at P: the share of the
# file, in percent, that must have reached the server before the kill
# (default 50).
#
# The bytes are counted by a forwarding proxy of this script's own between
# travix and vornad, not by either program: every byte travix sends to the
# server (request lines, headers and bodies) passes through it and is
# counted, per job. The figure is the bytes sent again:
#   first job + second job - file size, as a share of the file size;
# the headers of the requests count too, so the figure is slightly above
# what the blocks alone would give. The stored object is checked against the
# source (size and SHA-1 from "vornad ls").
#
# --build DIR: the build folder with tools/vornad/vornad and
# src/apps/travix/travix (default build/bench; only when DIR does not exist is
# it configured as Release and those two programs built). Everything is
# removed on exit unless --keep.
#
# Needs: python3 (and cmake, ninja when it builds).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build="$repo/build/bench"
mib=300
kill_at=50
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --kill-at) kill_at=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ $mib =~ ^[1-9][0-9]*$ ]] || { echo "--mib: not a positive number: $mib" >&2; exit 2; }
[[ $kill_at =~ ^[1-9][0-9]?$ ]] || { echo "--kill-at: not a percentage from 1 to 99: $kill_at" >&2; exit 2; }
command -v python3 >/dev/null || { echo "missing: python3" >&2; exit 1; }

vornad="$build/tools/vornad/vornad"
travix="$build/src/apps/travix/travix"
if [[ ! -d $build ]]; then
  echo "configuring and building vornad and travix in $build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENDRY_SANITIZE=OFF \
    -DZENDRY_BUILD_GUI=OFF >/dev/null
  ninja -C "$build" vornad travix >/dev/null
fi
for p in "$vornad" "$travix"; do
  [[ -x $p ]] || { echo "$p missing; run: ninja -C $build vornad travix" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/cloud-resume.XXXXXX")
vornad_pid="" proxy_pid="" travix_pid=""
stop_pid() {  # stop_pid PID: ends one process this script started
  if [[ -n $1 ]]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop_pid "$travix_pid"
  stop_pid "$proxy_pid"
  stop_pid "$vornad_pid"
  if [[ $keep -eq 0 ]]; then rm -rf "$work"; else echo "kept: $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

umask 077
python3 -c 'import secrets; print("AK" + secrets.token_hex(10), secrets.token_urlsafe(30))' \
  >"$work/keys"
read -r ak sk <"$work/keys"

# wait_file FILE PID: until FILE is not empty, while PID lives.
wait_file() {
  for _ in $(seq 200); do
    [[ -s $1 ]] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

start_vornad() {
  rm -f "$work/vport"
  "$vornad" --data "$work/data" --keys-file "$work/keys" --port 0 --port-file "$work/vport" \
    --quiet >/dev/null 2>>"$work/vornad.err" &
  vornad_pid=$!
  wait_file "$work/vport" "$vornad_pid" || { cat "$work/vornad.err" >&2; exit 1; }
}

# The counting proxy: accepts on a free loopback port (written to the file
# $1), forwards each connection to the port in the file $2 (read at each
# connection, so vornad may come back on another port), and keeps the count
# of bytes forwarded towards the server in the file $3 (rewritten every 20 ms
# and at the end).
cat >"$work/proxy.py" <<'PY'
import os, socket, sys, threading, time
port_file, target_file, count_file = sys.argv[1:]
count = 0
lock = threading.Lock()
def pipe(src, dst, counted):
    global count
    try:
        while True:
            data = src.recv(1 << 16)
            if not data:
                break
            dst.sendall(data)
            if counted:
                with lock:
                    count += len(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(client):
    port = int(open(target_file).read())
    try:
        server = socket.create_connection(("127.0.0.1", port))
    except OSError:
        client.close()
        return
    threading.Thread(target=pipe, args=(client, server, True), daemon=True).start()
    threading.Thread(target=pipe, args=(server, client, False), daemon=True).start()
def report():
    while True:
        with lock:
            n = count
        tmp = count_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % n)
        os.replace(tmp, count_file)
        time.sleep(0.02)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(64)
threading.Thread(target=report, daemon=True).start()
with open(port_file + ".tmp", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.replace(port_file + ".tmp", port_file)
while True:
    c, _ = listener.accept()
    serve(c)
PY

start_vornad
python3 "$work/proxy.py" "$work/pport" "$work/vport" "$work/count" &
proxy_pid=$!
wait_file "$work/pport" "$proxy_pid" || { echo "the proxy did not start" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$work/pport")"
counted() { cat "$work/count" 2>/dev/null || echo 0; }

size=$((mib << 20))
mkdir -p "$work/src"
head -c "$size" /dev/urandom >"$work/src/big.bin"
dest="vorna:access_key=$ak&bucket=bench&secret_key=$sk"
run_travix() {
  "$travix" --state "$work/state" --up-host "$url" --rs-host "$url" "$work/src" "$dest" \
    >>"$work/travix.out" 2>&1
}

echo "travix:  $travix"
echo "vornad:  $vornad"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "file:    $mib MiB; travix killed once $kill_at % of it has reached vornad"

base=$(counted)
(exec "$travix" --state "$work/state" --up-host "$url" --rs-host "$url" "$work/src" "$dest" \
  >>"$work/travix.out" 2>&1) &
travix_pid=$!
want=$((size * kill_at / 100))
while kill -0 "$travix_pid" 2>/dev/null; do
  if (( $(counted) - base >= want )); then
    kill -KILL "$travix_pid"
    break
  fi
  sleep 0.02
done
if wait "$travix_pid" 2>/dev/null; then
  travix_pid=""
  echo "travix ended before it was killed; take a larger --mib" >&2
  exit 1
fi
travix_pid=""
sleep 0.2  # the proxy's count settles once the killed connections are gone
first=$(( $(counted) - base ))

stop_pid "$vornad_pid"
vornad_pid=""
start_vornad

base=$(counted)
start=$(date +%s.%N)
run_travix || { echo "the resuming job failed:" >&2; tail -5 "$work/travix.out" >&2; exit 1; }
end=$(date +%s.%N)
sleep 0.1
second=$(( $(counted) - base ))

"$vornad" ls --data "$work/data" bench >"$work/ls.out"
python3 - "$work/ls.out" "$work/src/big.bin" <<'PY'
import base64, hashlib, os, sys
listing, path = sys.argv[1:]
sha = hashlib.sha1()
with open(path, "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        sha.update(block)
want = (os.path.getsize(path), base64.urlsafe_b64encode(sha.digest()).decode())
for line in open(listing):
    f = line.rstrip("\n").split("\t")
    if f[1] == "big.bin" and (int(f[2]), f[3]) == want:
        sys.exit(0)
sys.exit("the stored big.bin is missing or differs from the source")
PY

python3 - "$size" "$first" "$second" "$start" "$end" <<'PY'
import sys
size, first, second = (int(x) for x in sys.argv[1:4])
start, end = float(sys.argv[4]), float(sys.argv[5])
mib = lambda n: n / (1 << 20)
again = first + second - size
print()
print("| file | first job (killed) | vornad restarted, second job | sent again | second job's time |")
print("|---|---|---|---|---|")
print("| %.0f MiB | %.1f MiB (%.1f %%) | %.1f MiB | %.1f MiB (%.2f %%) | %.1f s |" % (
    mib(size), mib(first), 100 * first / size, mib(second), mib(again), 100 * again / size, end - start))
PY
