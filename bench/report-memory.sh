#!/usr/bin/env bash
# Memory of the service's first run with reports on.
#
#   bench/report-memory.sh [--build DIR | --zendrycli PATH] [--files N]
#                          [--idle S] [--trim] [--dir DIR] [--keep]
#
# Makes a tree of N small files (default 50000; 100 per folder, 100 to 1100
# bytes), starts `zendrycli sync` with a private HOME whose zendry.conf has
# one task from that tree into an empty local folder and "report_mode": 1,
# waits until the first run's report is written, then waits --idle seconds
# (default 5) and prints, from /proc/<pid>/status:
#   peak RSS   VmHWM: the most the process held at once (the first run)
#   idle RSS   VmRSS after the run, while the service only watches
# with the report page's size and the run's time. --trim then has gdb call
# malloc_trim(0) in the service and prints the resident set after it: what
# the allocator held of freed memory. The service is then stopped (SIGTERM
# to the pid it was started as).
#
# The build folder (default build/rel) is configured in Release without
# sanitizers when it does not exist and zendrycli is built in it;
# --zendrycli takes a given program (a build before a change, say) and
# builds nothing. --dir puts the work folder there.
#
# Needs: python3, cmake and ninja (to build); gdb for --trim.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build="$repo/build/rel"
zendrycli=""
files=50000
idle=5
base=""
keep=0
trim=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --zendrycli) zendrycli=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --trim) trim=1; shift ;;
    --dir) base=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
command -v python3 >/dev/null || { echo "missing: python3" >&2; exit 1; }
[[ $trim -eq 0 ]] || command -v gdb >/dev/null || { echo "missing: gdb (for --trim)" >&2; exit 1; }

if [[ -z $zendrycli ]]; then
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" --target zendrycli >/dev/null
  zendrycli=$build/src/apps/zendrycli/zendrycli
fi
[[ -x $zendrycli ]] || { echo "not a program: $zendrycli" >&2; exit 1; }

work=$(mktemp -d "${base:-${TMPDIR:-/tmp}}/report-memory.XXXXXX")
svc=""
cleanup() {
  [[ -n $svc ]] && kill "$svc" 2>/dev/null && wait "$svc" 2>/dev/null
  [[ $keep -eq 0 ]] && rm -rf "$work"
  return 0
}
trap cleanup EXIT
src="$work/src" dst="$work/dst" home="$work/home"
mkdir -p "$src" "$dst" "$home/.zendry"
echo "work:      $work"
echo "zendrycli: $zendrycli"

make_tree "$src" "$files"

cat > "$home/.zendry/zendry.conf" <<EOF
{"tasks": [{"src": "$src", "dest": "$dst", "deletable": 1, "syncdur": 0}],
 "access_key": "bench", "secret_key": "bench", "report_mode": 1, "debug_level": 1}
EOF
HOME=$home "$zendrycli" sync >"$work/svc.out" 2>&1 &
svc=$!

python3 - "$svc" "$home/.zendry" "$files" "$idle" <<'PY'
import os, sys, time
pid, conf, files, idle = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
logf = os.path.join(conf, "zendry.log")
def status():
    v = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, x = line.partition(":")
            v[k] = x.strip()
    return v
def kib(v, k):
    return int(v[k].split()[0])
t0 = time.monotonic()
page = None
while page is None:
    if time.monotonic() - t0 > 3600:
        sys.exit("no report after an hour")
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        sys.exit("zendrycli sync ended; see its log in " + logf)
    try:
        for line in open(logf, errors="replace"):
            if "report was generated in:" in line:
                page = line.rsplit("report was generated in:", 1)[1].strip()
    except OSError:
        pass
    time.sleep(0.05)
run = time.monotonic() - t0
time.sleep(idle)
v = status()
hwm, rss = kib(v, "VmHWM"), kib(v, "VmRSS")
size = os.path.getsize(page)
print(f"files:     {files}")
print(f"first run: {run:.1f} s to the report ({size / 1e6:.1f} MB page)")
print(f"peak RSS:  {hwm / 1024:.1f} MiB ({hwm} KiB)")
print(f"idle RSS:  {rss / 1024:.1f} MiB ({rss} KiB), {idle:g} s after the report")
PY

if [[ $trim -eq 1 ]]; then
  gdb -p "$svc" -batch -ex 'call (int) malloc_trim(0)' >"$work/gdb.out" 2>&1 ||
    { echo "gdb failed:" >&2; tail -3 "$work/gdb.out" >&2; exit 1; }
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$svc/status")
  echo "idle RSS:  $(python3 -c "print(f'{$rss / 1024:.1f}')") MiB ($rss KiB) after malloc_trim(0)"
fi
