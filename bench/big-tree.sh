#!/usr/bin/env bash
# Big trees: the cost of a pass over an unchanged tree next to a bare walk,
# and how fast one changed file reaches the destination of a watched tree.
#
#   bench/big-tree.sh [--build DIR | --travix PATH --zendrycli PATH]
#                     [--files N]... [--million] [--runs N] [--service N]
#                     [--changes N] [--dir DIR] [--no-others] [--service-only]
#                     [--keep]
#
# Case "pass": for each size (--files, default 100000; --million adds
# 1000000, which needs about 8 GB of disk and several minutes to build) a
# tree of small files (100 per folder, 100 to 1100 bytes) is copied once by
# travix into a local folder, then each tool makes --runs (default 3) passes
# over the unchanged tree, all under /usr/bin/time -v:
#   find      find SRC -printf '%s %T@ %i\n' > /dev/null: the bare walk
#   travix    travix --delete SRC DEST (lists, loads and compacts its log)
#   rsync     rsync -a --delete SRC/ DEST/  (when installed)
#   rclone    rclone sync SRC DEST           (when installed)
# Reported per tool: the median wall time, CPU time, peak resident set, the
# ratio to the bare walk's wall time, and for travix the peak memory per file
# beyond the bytes of the keys and beyond what a pass over an empty folder
# takes (program, libraries, buffers).
#
# Case "service" (--service N, default 0 = skipped; give 1000000 for the
# full case): zendrycli sync watches a tree of N files with a folder as its
# destination (quiet period 0 = 500 ms); once the first run is over, a file
# of another folder is rewritten --changes times (default 5), and the time
# from each write to the new content's arrival in the destination is
# printed, with the service's resident set after the changes and its peak
# (the first run, which copies the whole tree). --service-only skips the
# case "pass".
#
# The build folder (default build/rel) is configured in Release without
# sanitizers when it does not exist, and travix and zendrycli are built in it;
# --travix and --zendrycli take given programs instead (a build before a
# change, say) and build nothing.
# --dir puts the work folder there (the file system there is what is
# measured); --no-others skips rsync and rclone.
#
# Needs: /usr/bin/time, find, python3, cmake and ninja (to build).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build="$repo/build/rel"
travix=""
zendrycli=""
sizes=()
million=0
runs=3
serviceFiles=0
changes=5
base=""
keep=0
others=1
passes=1
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --travix) travix=$2; shift 2 ;;
    --zendrycli) zendrycli=$2; shift 2 ;;
    --files) sizes+=("$2"); shift 2 ;;
    --million) million=1; shift ;;
    --runs) runs=$2; shift 2 ;;
    --service) serviceFiles=$2; shift 2 ;;
    --changes) changes=$2; shift 2 ;;
    --dir) base=$2; shift 2 ;;
    --no-others) others=0; shift ;;
    --service-only) passes=0; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,40p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ ${#sizes[@]} -eq 0 ]] && sizes=(100000)
[[ $million -eq 1 ]] && sizes+=(1000000)
for tool in /usr/bin/time find python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

if [[ -z $travix ]]; then
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" --target travix zendrycli >/dev/null
  travix=$build/src/apps/travix/travix
  zendrycli=$build/src/apps/zendrycli/zendrycli
fi
[[ -x $travix ]] || { echo "not a program: $travix" >&2; exit 1; }
if [[ $serviceFiles -gt 0 && ! -x $zendrycli ]]; then
  echo "not a program: $zendrycli (give --zendrycli)" >&2; exit 1
fi

work=$(mktemp -d "${base:-${TMPDIR:-/tmp}}/big-tree.XXXXXX")
if [[ $keep -eq 0 ]]; then trap 'rm -rf "$work"' EXIT; fi
echo "work:   $work ($(df -T "$work" | awk 'NR==2 {print $2}'))"
echo "travix: $travix"
have_rsync=0; have_rclone=0
if [[ $others -eq 1 ]]; then
  command -v rsync >/dev/null && { have_rsync=1; echo "rsync:  $(rsync --version | head -1)"; }
  command -v rclone >/dev/null && { have_rclone=1; echo "rclone: $(rclone version 2>/dev/null | head -1)"; }
fi
: > "$work/rclone.conf"

# gen DIR N: N files of 100 to 1100 random-ish bytes, 100 per folder. One
# block of random bytes is sliced for every file and files are written with
# bare system calls, so a million files take about a minute, not ten.
gen() {
  python3 - "$1" "$2" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(42)
block = rnd.randbytes(1 << 20)
flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    size = 100 + rnd.randrange(1000)
    at = rnd.randrange(len(block) - size)
    fd = os.open(os.path.join(d, "file%06d.dat" % i), flags, 0o644)
    os.write(fd, block[at:at + size])
    os.close(fd)
PY
}

# keybytes DIR: the bytes of all keys under DIR (paths relative to it).
keybytes() {
  python3 - "$1" <<'PY'
import os, sys
root = sys.argv[1]
n = 0
for d, _, files in os.walk(root):
    rel = os.path.relpath(d, root)
    pre = 0 if rel == "." else len(rel.encode()) + 1
    n += sum(pre + len(f.encode()) for f in files)
print(n)
PY
}

# timed OUT CMD...: runs CMD under GNU time -v; appends "wall cpu rss" to OUT.
timed() {
  local out=$1; shift
  local tf="$work/time.out"
  if ! /usr/bin/time -v -o "$tf" "$@" >"$work/cmd.out" 2>&1; then
    echo "failed: $*" >&2; tail -5 "$work/cmd.out" >&2; return 1
  fi
  python3 - "$tf" >> "$out" <<'PY'
import sys
v = {}
for line in open(sys.argv[1]):
    k, _, x = line.strip().rpartition(": ")
    v[k] = x
w = v["Elapsed (wall clock) time (h:mm:ss or m:ss)"].split(":")
wall = sum(float(p) * 60 ** i for i, p in enumerate(reversed(w)))
cpu = float(v["User time (seconds)"]) + float(v["System time (seconds)"])
print(f"{wall:.3f} {cpu:.3f} {v['Maximum resident set size (kbytes)']}")
PY
}

# summary NAME N FILE: median wall, CPU and peak RSS of the runs in FILE.
summary() {
  python3 - "$@" <<'PY'
import statistics, sys
name, size, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rows = [list(map(float, l.split())) for l in open(path) if l.strip()]
w = statistics.median(r[0] for r in rows)
c = statistics.median(r[1] for r in rows)
m = max(r[2] for r in rows)
print(f"{size} {name} {w:.3f} {c:.3f} {int(m)} {min(r[0] for r in rows):.3f} {max(r[0] for r in rows):.3f}")
PY
}

pass_case() {
  local size=$1 src="$work/src-$1"
  echo
  echo "== pass over $size unchanged files"
  rm -rf "$src" "$work/dst" "$work/state" "$work/dst-rsync" "$work/dst-rclone"
  mkdir -p "$src" "$work/state"
  gen "$src" "$size"
  local keys; keys=$(keybytes "$src")
  # The memory of a pass over an empty folder (program, libraries, buffers),
  # taken off the peak before it is divided among the files.
  mkdir -p "$work/empty" "$work/state-empty"
  : > "$work/runs.empty"
  timed "$work/runs.empty" "$travix" --state "$work/state-empty" "$work/empty" "$work/dst-empty"
  local empty; empty=$(awk '{print $3}' "$work/runs.empty")
  "$travix" --delete --state "$work/state" "$src" "$work/dst" >/dev/null 2>&1
  local tools=(find travix)
  [[ $have_rsync -eq 1 ]] && { rsync -a --delete "$src/" "$work/dst-rsync/"; tools+=(rsync); }
  [[ $have_rclone -eq 1 ]] && {
    rclone --config "$work/rclone.conf" sync "$src" "$work/dst-rclone" 2>/dev/null
    tools+=(rclone)
  }
  sync
  for t in "${tools[@]}"; do : > "$work/runs.$t"; done
  for ((r = 0; r < runs; r++)); do
    # Interleaved, so that a change of load on the machine meets every tool.
    for t in "${tools[@]}"; do
      case $t in
        find) timed "$work/runs.$t" sh -c "find '$src' -printf '%s %T@ %i\n' >/dev/null" ;;
        travix)
          timed "$work/runs.$t" "$travix" --delete --state "$work/state" "$src" "$work/dst"
          grep -q "nothing to do" "$work/cmd.out" ||
            echo "  !! travix found changes in an unchanged tree" >&2 ;;
        rsync) timed "$work/runs.$t" rsync -a --delete "$src/" "$work/dst-rsync/" ;;
        rclone) timed "$work/runs.$t" rclone --config "$work/rclone.conf" sync "$src" "$work/dst-rclone" ;;
      esac
    done
  done
  for t in "${tools[@]}"; do summary "$t" "$size" "$work/runs.$t"; done > "$work/sum"
  python3 - "$work/sum" "$keys" "$empty" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
keys = int(sys.argv[2])
empty = int(sys.argv[3])
walk = float(next(r for r in rows if r[1] == "find")[2])
print(f"{'tool':<7} {'wall s':>7} {'(min-max)':>13} {'cpu s':>7} {'peak KiB':>9} {'x walk':>7} {'B/file':>7}")
for size, name, w, c, m, lo, hi in rows:
    n = int(size)
    per = ""
    if name == "travix":
        per = f"{((int(m) - empty) * 1024 - keys) / n:7.0f}"
    print(f"{name:<7} {float(w):7.2f} {lo:>6}-{hi:<6} {float(c):7.2f} {int(m):9d} {float(w) / walk:7.2f} {per:>7}")
print(f"key bytes: {keys} ({keys / int(rows[0][0]):.1f} per file); travix over an empty folder: {empty} KiB")
print("B/file = (peak RSS - peak RSS over an empty folder - key bytes) / files")
PY
}

service_case() {
  local size=$1 src="$work/svc-src" dst="$work/svc-dst" home="$work/home"
  echo
  echo "== service watching $size files: one change to its arrival"
  rm -rf "$src" "$dst" "$home"
  mkdir -p "$src" "$dst" "$home/.zendry"
  gen "$src" "$size"
  cat > "$home/.zendry/zendry.conf" <<EOF
{"tasks": [{"src": "$src", "dest": "$dst", "deletable": 1, "syncdur": 0}],
 "access_key": "bench", "secret_key": "bench", "report_mode": 0, "debug_level": 1}
EOF
  HOME=$home /usr/bin/time -v -o "$work/svc.time" "$zendrycli" sync >"$work/svc.out" 2>&1 &
  local tpid=$!
  python3 - "$src" "$dst" "$home/.zendry/zendry.log" "$changes" "$size" <<'PY'
import os, statistics, sys, time
src, dst, logf, changes, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
def wait_for(pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.002)
    return False
def first_run_over():
    try:
        text = open(logf, errors="replace").read()
    except OSError:
        return False
    return "Sync done!" in text or "all things updated" in text
t0 = time.monotonic()
if not wait_for(first_run_over, 3600):
    sys.exit("the first run did not end")
print(f"first run over after {time.monotonic() - t0:.1f} s")
time.sleep(1)
times = []
for i in range(changes):
    # A different file (and folder) each time, spread over the tree.
    k = (size // 2 + i * (size // (changes + 1))) % size
    rel = os.path.join("d%04d" % (k // 100), "file%06d.dat" % k)
    data = f"change {i} {time.time()}\n".encode() * 20
    t = time.monotonic()
    with open(os.path.join(src, rel), "wb") as f:
        f.write(data)
    def arrived():
        try:
            with open(os.path.join(dst, rel), "rb") as f:
                return f.read() == data
        except OSError:
            return False
    if not wait_for(arrived, 600):
        sys.exit(f"change {i} did not arrive")
    times.append(time.monotonic() - t)
    print(f"  change {i}: arrived after {times[-1] * 1000:.0f} ms")
    time.sleep(1)
print(f"arrival: median {statistics.median(times) * 1000:.0f} ms, "
      f"min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f} (quiet period 500 ms)")
PY
  local zpid; zpid=$(pgrep -P "$tpid" || true)
  if [[ -n $zpid ]]; then
    echo "service RSS after the changes: $(awk '/VmRSS/ {print $2}' "/proc/$zpid/status") KiB"
    kill "$zpid"
  fi
  wait "$tpid" || true
  echo "service peak RSS: $(awk -F': ' '/Maximum resident/ {print $2}' "$work/svc.time") KiB"
}

if [[ $passes -eq 1 ]]; then
  for size in "${sizes[@]}"; do pass_case "$size"; done
fi
[[ $serviceFiles -gt 0 ]] && service_case "$serviceFiles"
exit 0
