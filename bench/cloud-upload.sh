#!/usr/bin/env bash
# Uploads into a local cloud-protocol server (vornad on loopback): travix
# against curl, the same bytes to the same server in one run.
#
#   bench/cloud-upload.sh [--build DIR] [--runs N] [--big-mib N] [--small N]
#                         [--small-kib N] [--rss-mib "N ..."] [--no-hyperfine]
#                         [--keep]
#
# Cases:
#   big     one file of --big-mib MiB (default 256)
#   small   --small files (default 1000) of --small-kib KiB (default 4)
# Clients:
#   travix  "travix --up-host URL --rs-host URL SRC vorna:..." with a fresh
#           state folder per run, so every run uploads every file. Files above
#           1 MiB go up in 4 MiB blocks (four workers in parallel, 256 KiB
#           chunks, CRC-32 of each chunk checked); smaller ones in one
#           multipart form each, one after the other. The run also lists the
#           folder and writes its change log.
#   curl    one curl process per case: for the big file a single multipart
#           form post of the whole file (curl -F, one request, its length known
#           in advance); for the small files one form post per file, all in
#           one curl process (--next, so the connection is reused). The form
#           has the same fields as travix's: "token" (an upload token signed
#           here with the same keys, scope BUCKET:KEY), "key" and "file".
#
# Each client runs --runs times (default 3) under GNU time (/usr/bin/time -v);
# the table gives the median wall time (and its range), the throughput, the
# median CPU time (user + system) per MiB of payload, and the largest peak
# resident set of the client process. vornad is not measured. With hyperfine
# installed the small-file case is also timed by hyperfine, at least 10 runs
# each (--no-hyperfine skips it). A last table gives the
# peak resident set of travix for files of other sizes (--rss-mib, default
# "16 64"; "" skips it), to show whether its memory grows with the file size.
# Every upload is checked: the stored object's size and SHA-1 against the
# source file (vornad ls).
#
# --build DIR: the build folder with tools/vornad/vornad and
# src/apps/travix/travix (default build/bench under the repository). Only
# when DIR does not exist is it configured (Release, no sanitizers, no GUI)
# and those two programs built. vornad runs with a temporary data folder and
# keys made up for this run; everything is removed on exit unless --keep.
#
# Needs: /usr/bin/time, curl, python3 (and cmake, ninja when it builds).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build="$repo/build/bench"
runs=3
big_mib=256
small_n=1000
small_kib=4
rss_mib="16 64"
use_hyperfine=1
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --big-mib) big_mib=$2; shift 2 ;;
    --small) small_n=$2; shift 2 ;;
    --small-kib) small_kib=$2; shift 2 ;;
    --rss-mib) rss_mib=$2; shift 2 ;;
    --no-hyperfine) use_hyperfine=0; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,42p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
for n in "$runs" "$big_mib" "$small_n" "$small_kib" $rss_mib; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
for tool in /usr/bin/time curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
command -v hyperfine >/dev/null || use_hyperfine=0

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
[[ $("$travix" --help) == *--up-host* ]] ||
  { echo "$travix has no --up-host option; rebuild it" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cloud-upload.XXXXXX")
vornad_pid=""
cleanup() {
  if [[ -n $vornad_pid ]]; then
    kill "$vornad_pid" 2>/dev/null || true
    wait "$vornad_pid" 2>/dev/null || true
  fi
  if [[ $keep -eq 0 ]]; then rm -rf "$work"; else echo "kept: $work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Keys made up for this run; the secret stays in files of mode 0600.
umask 077
python3 -c 'import secrets; print("AK" + secrets.token_hex(10), secrets.token_urlsafe(30))' \
  >"$work/keys"
read -r ak sk <"$work/keys"

"$vornad" --data "$work/data" --keys-file "$work/keys" --port 0 --port-file "$work/port" \
  --quiet >"$work/vornad.out" 2>"$work/vornad.err" &
vornad_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  kill -0 "$vornad_pid" 2>/dev/null || { cat "$work/vornad.err" >&2; exit 1; }
  sleep 0.1
done
[[ -s $work/port ]] || { echo "vornad did not start" >&2; exit 1; }
url="http://127.0.0.1:$(cat "$work/port")"

echo "travix:  $travix"
echo "vornad:  $vornad at $url"
echo "curl:    $(curl --version | head -1 | cut -d' ' -f1-2)"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runs:    $runs per client and case"
echo

# Source files: random bytes, so nothing on the way can compress them.
mkdir -p "$work/big" "$work/small"
head -c "$((big_mib << 20))" /dev/urandom >"$work/big/big.bin"
python3 - "$work/small" "$small_n" "$((small_kib << 10))" <<'PY'
import os, sys
root, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    with open(os.path.join(root, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
PY

# curlcfg BUCKET PREFIX DIR OUT: a curl config posting each file of DIR as
# PREFIX+name, each with its own upload token (scope BUCKET:KEY, deadline in
# an hour), signed as travix signs: AK ":" base64url(HMAC-SHA1(SK, P)) ":" P
# where P is the base64url of the policy's compact JSON.
curlcfg() {
  python3 - "$ak" "$sk" "$url" "$@" <<'PY'
import base64, hashlib, hmac, json, os, sys, time
ak, sk, url, bucket, prefix, root, out = sys.argv[1:]
def token(scope):
    policy = json.dumps({"scope": scope, "deadline": int(time.time()) + 3600},
                        separators=(",", ":")).encode()
    enc = base64.urlsafe_b64encode(policy)
    sig = base64.urlsafe_b64encode(hmac.new(sk.encode(), enc, hashlib.sha1).digest())
    return "%s:%s:%s" % (ak, sig.decode(), enc.decode())
with open(out, "w") as f:
    for i, name in enumerate(sorted(os.listdir(root))):
        key = prefix + name
        if i:
            f.write("next\n")
        f.write('url = "%s/"\n' % url)
        f.write('form-string = "token=%s"\n' % token(bucket + ":" + key))
        f.write('form-string = "key=%s"\n' % key)
        f.write('form = "file=@%s;filename=%s"\n' % (os.path.join(root, name), key))
        f.write('output = "/dev/null"\nwrite-out = "%{http_code}\\n"\n')
        f.write('header = "Expect:"\n')
PY
}

# check BUCKET PREFIX DIR: every file of DIR stored as PREFIX+name with its
# size and SHA-1.
check() {
  "$vornad" ls --data "$work/data" "$1" >"$work/ls.out"
  python3 - "$work/ls.out" "$2" "$3" <<'PY'
import base64, hashlib, os, sys
listing, prefix, root = sys.argv[1:]
stored = {}
for line in open(listing):
    bucket, key, fsize, h = line.rstrip("\n").split("\t")[:4]
    stored[key] = (int(fsize), h)
bad = 0
for name in sorted(os.listdir(root)):
    sha = hashlib.sha1()
    with open(os.path.join(root, name), "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    want = (os.path.getsize(os.path.join(root, name)),
            base64.urlsafe_b64encode(sha.digest()).decode())
    if stored.get(prefix + name) != want:
        bad += 1
if bad:
    sys.exit("%d of %d objects under %s missing or different" % (bad, len(os.listdir(root)), prefix))
PY
}

# timed LABEL CMD...: runs CMD under GNU time -v; appends "wall cpu rss_kib"
# to $work/LABEL.times. The command's output goes to $work/LABEL.out.
timed() {
  local label=$1; shift
  if ! /usr/bin/time -v -o "$work/time.out" "$@" >"$work/$label.out" 2>&1; then
    echo "failed: $label (exit status in $work/time.out)" >&2
    tail -5 "$work/$label.out" >&2
    exit 1
  fi
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); for (i = 1; i <= n; i++) wall = wall * 60 + p[i] }
    /User time \(seconds\)/ { cpu += $2 }
    /System time \(seconds\)/ { cpu += $2 }
    /Maximum resident set size/ { rss = $2 }
    END { print wall, cpu, rss }' "$work/time.out" >>"$work/$label.times"
}

# curlok LABEL N: the curl output holds N lines "200".
curlok() {
  local got
  got=$(grep -c '^200$' "$work/$1.out" || true)
  [[ $got -eq $2 ]] || { echo "curl: $got of $2 uploads answered 200" >&2; exit 1; }
}

dest() {  # dest BUCKET PREFIX
  echo "vorna:access_key=$ak&bucket=$1&key_prefix=$2&secret_key=$sk"
}

run_travix() {  # run_travix LABEL SRC BUCKET PREFIX
  rm -rf "$work/state"
  timed "$1" "$travix" --state "$work/state" --up-host "$url" --rs-host "$url" \
    "$2" "$(dest "$3" "$4")"
  check "$3" "$4" "$2"
}

run_curl() {  # run_curl LABEL SRC BUCKET PREFIX
  curlcfg "$3" "$4" "$2" "$work/$1.curl"
  timed "$1" curl -sS -K "$work/$1.curl"
  curlok "$1" "$(ls "$2" | wc -l)"
  check "$3" "$4" "$2"
}

for r in $(seq "$runs"); do
  echo "run $r of $runs"
  run_travix big-travix "$work/big" travix "big$r/"
  run_curl big-curl "$work/big" curl "big$r/"
  run_travix small-travix "$work/small" travix "small$r/"
  run_curl small-curl "$work/small" curl "small$r/"
done

hf=""
if [[ $use_hyperfine -eq 1 ]]; then
  echo "hyperfine: $small_n files"
  curlcfg curl hf/ "$work/small" "$work/hf.curl"
  hyperfine -N --warmup 1 --runs "$((runs < 10 ? 10 : runs))" \
    --prepare "rm -rf $work/hfstate" --export-json "$work/hf.json" \
    -n travix "$travix --state $work/hfstate --up-host $url --rs-host $url $work/small $(dest travix hf/)" \
    -n curl "curl -sS -K $work/hf.curl" >"$work/hf.out" 2>&1 ||
    { cat "$work/hf.out" >&2; exit 1; }
  hf="$work/hf.json"
fi

rss_rows=()
for m in $rss_mib; do
  mkdir -p "$work/rss$m"
  head -c "$((m << 20))" /dev/urandom >"$work/rss$m/f.bin"
  run_travix "rss-$m" "$work/rss$m" travix "rss$m/"
  rm -rf "$work/rss$m"
  rss_rows+=("$m")
done

echo
python3 - "$work" "$big_mib" "$small_n" "$small_kib" "$hf" "${rss_rows[@]}" <<'PY'
import json, statistics, sys
work, big_mib, small_n, small_kib, hf = sys.argv[1:6]
rss_sizes = sys.argv[6:]
def load(label):
    rows = [l.split() for l in open("%s/%s.times" % (work, label))]
    return [float(r[0]) for r in rows], [float(r[1]) for r in rows], [int(r[2]) for r in rows]
cases = [("big", "1 x %s MiB" % big_mib, float(big_mib), 0),
         ("small", "%s x %s KiB" % (small_n, small_kib), int(small_n) * int(small_kib) / 1024,
          int(small_n))]
print("| case | client | wall s (median, min-max) | throughput | CPU ms/MiB | peak RSS MiB |")
print("|---|---|---|---|---|---|")
for case, what, mib, files in cases:
    for client in ("travix", "curl"):
        wall, cpu, rss = load("%s-%s" % (case, client))
        w = statistics.median(wall)
        rate = "%.0f files/s" % (files / w) if files else "%.0f MiB/s" % (mib / w)
        print("| %s | %s | %.2f (%.2f-%.2f) | %s | %.1f | %.1f |" % (
            what, client, w, min(wall), max(wall), rate,
            1000 * statistics.median(cpu) / mib, max(rss) / 1024))
if hf:
    print()
    print("hyperfine, %s x %s KiB (mean +- stddev of %d runs):" % (
        small_n, small_kib, len(json.load(open(hf))["results"][0]["times"])))
    for r in json.load(open(hf))["results"]:
        print("  %-7s %.3f s +- %.3f s  (user %.3f s, system %.3f s)" % (
            r["command"], r["mean"], r["stddev"], r["user"], r["system"]))
if rss_sizes:
    print()
    print("| travix, one file of | peak RSS MiB |")
    print("|---|---|")
    for m in rss_sizes:
        print("| %s MiB | %.1f |" % (m, load("rss-%s" % m)[2][0] / 1024))
    print("| %s MiB | %.1f |" % (big_mib, max(load("big-travix")[2]) / 1024))
PY
echo
echo "curl sends the big file in a single request (Content-Length known, no"
echo "CRC); travix sends it in 4 MiB blocks of 256 KiB chunks, four blocks at a"
echo "time, and checks each chunk's CRC-32 against the server's reply."
