#!/usr/bin/env bash
# Compares travix with rsync -a and rclone sync on local trees of small files
# (and with cp -a on the first copy).
#
#   bench/sync-compare.sh [--travix PATH] [--keep] [SIZE...]
#
# SIZE is a number of files (default: 10000 100000). For each size it builds
# a source tree (100 files of 100 to 1100 bytes per folder) and measures each
# tool, each with its own destination, on three passes:
#   first      the first full copy into an empty folder
#   unchanged  a pass with nothing changed
#   changed    after 1% of the files edited, 1% renamed and 1% deleted
# rsync runs as "rsync -a --delete", rclone as "rclone sync", travix with
# --delete, so that every tool repeats the deletions.
#
# Prints wall time, CPU time (user + system) and peak memory (maximum
# resident set) of each run, measured with GNU time (/usr/bin/time), and the
# ratio of each tool's wall and CPU time to travix's. Every tool's result is
# checked against the source after each pass (diff -r).
#
# Needs: /usr/bin/time, rsync, rclone, python3, a built travix (by default
# the first of build/*/src/apps/travix/travix under the repository).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
travix=""
keep=0
sizes=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --travix) travix=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
[[ ${#sizes[@]} -eq 0 ]] && sizes=(10000 100000)
if [[ -z $travix ]]; then
  for t in "$repo"/build/*/src/apps/travix/travix; do
    [[ -x $t ]] && { travix=$t; break; }
  done
fi
[[ -x $travix ]] || { echo "travix not found; build it or pass --travix PATH" >&2; exit 1; }
for tool in /usr/bin/time rsync rclone python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/sync-compare.XXXXXX")
if [[ $keep -eq 0 ]]; then trap 'rm -rf "$work"' EXIT; fi
echo "travix: $travix"
echo "rsync:  $(rsync --version | head -1)"
echo "rclone: $(rclone version 2>/dev/null | head -1)"
echo "work:   $work"
: > "$work/rclone.conf"


# change DIR N: edits 1% of the files (content and size change), renames 1%
# within their folder and deletes 1%, each a different file.
change() {
  python3 - "$1" "$2" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
k = max(1, n // 100)
def path(i):
    return os.path.join(root, "d%04d" % (i // 100), "file%06d.dat" % i)
step = n // (3 * k)
picks = [j * step for j in range(3 * k)]
for i in picks[0::3]:
    with open(path(i), "ab") as f:
        f.write(b"edited\n")
for i in picks[1::3]:
    os.rename(path(i), path(i)[:-4] + ".renamed.dat")
for i in picks[2::3]:
    os.remove(path(i))
PY
}

# measure NAME PHASE CMD...: runs CMD under GNU time, records wall, CPU and
# peak memory in $work/results.
measure() {
  local name=$1 phase=$2; shift 2
  local tf="$work/time.out"
  if ! /usr/bin/time -f "%e %U %S %M" -o "$tf" "$@" >"$work/$name.$phase.out" 2>&1; then
    echo "$name $phase failed:" >&2; tail -5 "$work/$name.$phase.out" >&2
  fi
  read -r wall user sys rss < <(tail -1 "$tf")
  cpu=$(python3 -c "print(f'{$user + $sys:.2f}')")
  echo "$size $phase $name $wall $cpu $rss" >> "$work/results"
  printf '  %-10s %-7s wall %7.2f s  cpu %7.2f s  peak %8d KiB\n' "$phase" "$name" "$wall" "$cpu" "$rss"
}

# verify NAME DEST: the destination must equal the source.
verify() {
  if ! diff -r -q "$src" "$2" >/dev/null; then
    echo "  !! $1: destination differs from the source" >&2
  fi
}

run_pass() {
  local phase=$1
  if [[ $phase == first ]]; then
    measure cp "$phase" cp -a "$src/." "$work/dst-cp/"
    verify cp "$work/dst-cp"
  fi
  measure travix "$phase" "$travix" --delete --state "$work/state" "$src" "$work/dst-travix"
  verify travix "$work/dst-travix"
  measure rsync "$phase" rsync -a --delete "$src/" "$work/dst-rsync/"
  verify rsync "$work/dst-rsync"
  measure rclone "$phase" rclone --config "$work/rclone.conf" sync "$src" "$work/dst-rclone"
  verify rclone "$work/dst-rclone"
}

: > "$work/results"
for size in "${sizes[@]}"; do
  echo
  echo "== $size files"
  src="$work/src-$size"
  rm -rf "$src" "$work"/dst-* "$work/state"
  mkdir -p "$src" "$work/state" "$work/dst-travix" "$work/dst-rsync" "$work/dst-rclone" \
    "$work/dst-cp"
  make_tree "$src" "$size"
  sync
  run_pass first
  run_pass unchanged
  change "$src" "$size"
  run_pass changed
done

echo
echo "== ratios (other tool / travix; above 1 means travix is faster or smaller)"
python3 - "$work/results" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
res = {(r[0], r[1], r[2]): (float(r[3]), float(r[4]), int(r[5])) for r in rows}
print(f"{'files':>7} {'pass':<10} {'tool':<7} {'wall':>8} {'cpu':>8} {'peak KiB':>9} {'wall x':>7} {'cpu x':>7} {'mem x':>7}")
for (size, phase, tool), (w, c, m) in res.items():
    tw, tc, tm = res[(size, phase, "travix")]
    r = lambda a, b: f"{a / b:7.2f}" if b > 0 else "      -"
    print(f"{size:>7} {phase:<10} {tool:<7} {w:8.2f} {c:8.2f} {m:9d} {r(w, tw)} {r(c, tc)} {r(m, tm)}")
PY
