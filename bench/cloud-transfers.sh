#!/usr/bin/env bash
# Uploads over a link with latency: a local cloud-protocol server (vornad on
# loopback) that waits --delay milliseconds before every reply.
#
#   bench/cloud-transfers.sh [--build DIR] [--delay MS] [--small N] [--small-kib N]
#                            [--transfers "N ..."] [--big-mib N] [--resume-mib N]
#                            [--rss-mib "N ..."] [--tls] [--keep]
#
# Cases:
#   small   --small files (default 1000) of --small-kib KiB (default 4), by
#           travix once per number of --transfers (default "1 4"), and by curl
#           posting every file over one kept-alive connection (one process,
#           --next): the best one connection can do.
#   big     one file of --big-mib MiB (default 300) by travix.
#   rss     one file of each size of --rss-mib (default "16 64 300"), each
#           alone by travix: its peak resident set against the file size.
#   resume  one file of --resume-mib MiB (default 300, a multiple of 4): travix
#           killed (SIGKILL) once vornad has served half of the file's block
#           requests, then run again. Every block request carries one 256 KiB
#           chunk, so the bytes sent again are (block requests of both runs) x
#           256 KiB minus the file size.
# For each run: wall time, files/s or MiB/s, and the connections vornad
# accepted for it (distinct "conn=" numbers in its request log), and travix's
# peak resident set ("Maximum resident set size" of /usr/bin/time -v; not for
# the killed run). Every upload is checked against the source (size and SHA-1
# from "vornad ls").
#
# --tls: vornad serves HTTPS with a certificate of an authority made here
# (openssl), which travix (--ca-file) and curl (--cacert) trust.
# --build DIR: as in bench/cloud-upload.sh (default build/bench; configured as
# Release and vornad and travix built only when DIR does not exist).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build="$repo/build/bench"
delay=20
small_n=1000
small_kib=4
transfers="1 4"
big_mib=300
resume_mib=300
rss_mib="16 64 300"
tls=0
keep=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    --small) small_n=$2; shift 2 ;;
    --small-kib) small_kib=$2; shift 2 ;;
    --transfers) transfers=$2; shift 2 ;;
    --big-mib) big_mib=$2; shift 2 ;;
    --resume-mib) resume_mib=$2; shift 2 ;;
    --rss-mib) rss_mib=$2; shift 2 ;;
    --tls) tls=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,35p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
done
for n in "$small_n" "$small_kib" "$big_mib" "$resume_mib" $transfers $rss_mib; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
[[ $delay =~ ^[0-9]+$ ]] || { echo "not a number: $delay" >&2; exit 2; }
((resume_mib % 4 == 0)) || { echo "--resume-mib must be a multiple of 4" >&2; exit 2; }
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x /usr/bin/time ]] || { echo "missing: /usr/bin/time (Debian package time)" >&2; exit 1; }
((tls == 0)) || command -v openssl >/dev/null || { echo "missing: openssl" >&2; exit 1; }

vornad="$build/tools/vornad/vornad"
travix="$build/src/apps/travix/travix"
if [[ ! -d $build ]]; then
  echo "configuring and building vornad and travix in $build"
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZENDRY_SANITIZE=OFF \
    -DZENDRY_BUILD_GUI=OFF >/dev/null
  ninja -C "$build" vornad travix >/dev/null
fi
[[ $("$travix" --help) == *--transfers* ]] ||
  { echo "$travix has no --transfers option; run: ninja -C $build vornad travix" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cloud-transfers.XXXXXX")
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

umask 077
python3 -c 'import secrets; print("AK" + secrets.token_hex(10), secrets.token_urlsafe(30))' \
  >"$work/keys"
read -r ak sk <"$work/keys"

scheme=http
tls_args=()
trust=()
curl_trust=()
if ((tls)); then
  (
    cd "$work"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca \
      -keyout ca.key -out ca.pem 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout srv.key -out srv.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' >srv.ext
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile srv.ext -out srv.pem 2>/dev/null
  )
  scheme=https
  tls_args=(--tls-cert "$work/srv.pem" --tls-key "$work/srv.key")
  trust=(--ca-file "$work/ca.pem")
  curl_trust=(--cacert "$work/ca.pem")
fi

"$vornad" --data "$work/data" --keys-file "$work/keys" --port 0 --port-file "$work/port" \
  --delay "$delay" "${tls_args[@]}" >"$work/vornad.out" 2>"$work/requests.log" &
vornad_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  kill -0 "$vornad_pid" 2>/dev/null || { cat "$work/requests.log" >&2; exit 1; }
  sleep 0.1
done
[[ -s $work/port ]] || { echo "vornad did not start" >&2; exit 1; }
url="$scheme://127.0.0.1:$(cat "$work/port")"

echo "travix:  $travix"
echo "vornad:  $vornad at $url, --delay $delay"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo

mkdir -p "$work/small" "$work/big" "$work/resume" "$work/rss"
python3 - "$work/small" "$small_n" "$((small_kib << 10))" <<'PY'
import os, sys
root, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    with open(os.path.join(root, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(size))
PY
head -c "$((big_mib << 20))" /dev/urandom >"$work/big/big.bin"
head -c "$((resume_mib << 20))" /dev/urandom >"$work/resume/resume.bin"

dest() { echo "vorna:access_key=$ak&bucket=$1&key_prefix=$2&secret_key=$sk"; }
mark() { wc -l <"$work/requests.log"; }            # lines of the request log so far
since() { tail -n "+$(($1 + 1))" "$work/requests.log"; }  # the lines after a mark
conns() { since "$1" | sed -n 's/.* conn=\([0-9]*\)$/\1/p' | sort -u | wc -l; }
blockreqs() { since "$1" | grep -cE ' /(mkblk|bput)/' || true; }
now() { date +%s.%N; }

# check BUCKET PREFIX DIR: every file of DIR stored as PREFIX+name, same size
# and SHA-1.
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
for name in os.listdir(root):
    sha = hashlib.sha1()
    with open(os.path.join(root, name), "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
    want = (os.path.getsize(os.path.join(root, name)),
            base64.urlsafe_b64encode(sha.digest()).decode())
    bad += stored.get(prefix + name) != want
if bad:
    sys.exit("%d objects under %s missing or different" % (bad, prefix))
PY
}

# row CASE CLIENT SECONDS FILES MIB CONNS RSS [NOTE]
rows=()
row() {
  rows+=("$(python3 -c 'import sys
case, client, s, files, mib, conns, rss = sys.argv[1:8]
note = sys.argv[8] if len(sys.argv) > 8 else ""
s, files, mib = float(s), int(files), float(mib)
print("| %s | %s | %.2f | %.0f files/s | %.1f MiB/s | %s | %s | %s |" % (case, client, s, files / s, mib / s, conns, rss, note))' "$@")")
}

# rss LABEL: the peak resident set of run LABEL in MiB, or "-" without one.
rss() {
  local kib
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/$1.time" 2>/dev/null || true)
  if [[ -n $kib ]]; then python3 -c "print('%.1f' % ($kib / 1024))"; else echo -; fi
}

run_travix() {  # run_travix LABEL SRC BUCKET PREFIX [OPTIONS...]
  local label=$1 src=$2 bucket=$3 prefix=$4
  shift 4
  rm -rf "$work/state"
  /usr/bin/time -v -o "$work/$label.time" \
    "$travix" --state "$work/state" --up-host "$url" --rs-host "$url" "${trust[@]}" "$@" \
    "$src" "$(dest "$bucket" "$prefix")" >"$work/$label.out" 2>&1 ||
    { tail -5 "$work/$label.out" >&2; exit 1; }
  check "$bucket" "$prefix" "$src"
}

small_mib=$(python3 -c "print($small_n * $small_kib / 1024)")
for t in $transfers; do
  echo "small: travix --transfers $t"
  m=$(mark); t0=$(now)
  run_travix "small-t$t" "$work/small" travix "t$t/" --transfers "$t"
  row "$small_n x $small_kib KiB" "travix --transfers $t" "$(python3 -c "print($(now) - $t0)")" \
    "$small_n" "$small_mib" "$(conns "$m")" "$(rss "small-t$t")"
done

echo "small: curl, one kept-alive connection"
# The options of a curl config hold for one transfer ("next" starts the
# next one with none), so each transfer names the authority itself.
python3 - "$ak" "$sk" "$url" curl one/ "$work/small" "$work/small.curl" "${curl_trust[1]:-}" <<'PY'
import base64, hashlib, hmac, json, os, sys, time
ak, sk, url, bucket, prefix, root, out, cacert = sys.argv[1:]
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
        f.write('output = "/dev/null"\nwrite-out = "%{http_code}\\n"\nheader = "Expect:"\n')
        if cacert:
            f.write('cacert = "%s"\n' % cacert)
PY
m=$(mark); t0=$(now)
curl -sS -K "$work/small.curl" >"$work/small-curl.out"
t1=$(now)
[[ $(grep -c '^200$' "$work/small-curl.out") -eq $small_n ]] || { echo "curl: uploads failed" >&2; exit 1; }
check curl one/ "$work/small"
row "$small_n x $small_kib KiB" "curl, one connection" "$(python3 -c "print($t1 - $t0)")" \
  "$small_n" "$small_mib" "$(conns "$m")" -

echo "big: travix, $big_mib MiB"
m=$(mark); t0=$(now)
run_travix big "$work/big" travix big/
row "1 x $big_mib MiB" "travix" "$(python3 -c "print($(now) - $t0)")" 1 "$big_mib" "$(conns "$m")" \
  "$(rss big)"
rm -rf "$work/big"

for n in $rss_mib; do
  echo "rss: travix, one file of $n MiB alone"
  rm -rf "$work/rss"/*
  head -c "$((n << 20))" /dev/urandom >"$work/rss/one.bin"
  m=$(mark); t0=$(now)
  run_travix "rss-$n" "$work/rss" travix "rss$n/"
  row "1 x $n MiB, alone" "travix" "$(python3 -c "print($(now) - $t0)")" 1 "$n" "$(conns "$m")" \
    "$(rss "rss-$n")"
done
rm -rf "$work/rss"

echo "resume: travix killed at half of $resume_mib MiB, then run again"
rm -rf "$work/state"
total=$((resume_mib / 4 * 16))  # block requests of the whole file
m=$(mark); t0=$(now)
"$travix" --state "$work/state" --up-host "$url" --rs-host "$url" "${trust[@]}" \
  "$work/resume" "$(dest travix resume/)" >"$work/resume1.out" 2>&1 &
pid=$!
while kill -0 "$pid" 2>/dev/null && (($(blockreqs "$m") < total / 2)); do sleep 0.05; done
kill -KILL "$pid" 2>/dev/null || { echo "travix ended before the kill" >&2; exit 1; }
wait "$pid" 2>/dev/null || true
# The requests it left under way end within a reply's delay.
sleep "$(python3 -c "print(max(0.5, 5 * $delay / 1000))")"
first=$(blockreqs "$m")
m2=$(mark)
"$travix" --state "$work/state" --up-host "$url" --rs-host "$url" "${trust[@]}" \
  "$work/resume" "$(dest travix resume/)" >"$work/resume2.out" 2>&1 ||
  { tail -5 "$work/resume2.out" >&2; exit 1; }
t1=$(now)
second=$(blockreqs "$m2")
check travix resume/ "$work/resume"
again=$(python3 -c "print('%.1f MiB sent again (%.1f %% of the file): %d + %d block requests of 256 KiB' % (
  (($first + $second) * 256 / 1024 - $resume_mib), 100.0 * (($first + $second) * 256 / 1024 - $resume_mib) / $resume_mib, $first, $second))")
row "1 x $resume_mib MiB, killed at 50 %" "travix, resumed" "$(python3 -c "print($t1 - $t0)")" 1 \
  "$resume_mib" "$(conns "$m")" - "$again"
[[ -z $(ls "$work/state" | grep '^up-' || true) ]] || { echo "saved upload state left behind" >&2; exit 1; }

echo
echo "| case | client | wall s | files/s | MiB/s | vornad connections | peak RSS MiB | note |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
