#!/usr/bin/env bash
# Times the first copy of a tree of small files, local folder to local folder:
# travix (a fresh state folder each run) against "cp -a", and "cp -a" followed
# by "sync" as the reference for a copy that is on the disk when it ends.
#
#   bench/first-copy.sh [--travix PATH]... [--files N] [--runs N] [--dir DIR]
#                       [--with-sync] [--keep]
#
# --travix may be given several times (e.g. a build before and after a
# change); each is timed and compared. --files (default 10000) files of 100
# to 1100 bytes, 100 per folder, are made under --dir (default a fresh folder
# under $TMPDIR or /tmp; the file system there is what is measured). Each
# command runs --runs times (default 10) under hyperfine, with the
# destination and state folder removed before every run; every destination is
# checked against the source (diff -r) and for leftover temporary files.
# --with-sync also times each travix followed by "sync", the bound of what
# making the copy durable costs when the job itself does not flush.
#
# Needs: hyperfine, python3, diff, a built travix (by default the first of
# build/*/src/apps/travix/travix under the repository).
set -euo pipefail
. "$(dirname "$0")/lib.sh"

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
travixes=()
files=10000
runs=10
base=""
keep=0
withSync=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --travix) travixes+=("$2"); shift 2 ;;
    --files) files=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --dir) base=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --with-sync) withSync=1; shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
if [[ ${#travixes[@]} -eq 0 ]]; then
  for t in "$repo"/build/*/src/apps/travix/travix; do
    [[ -x $t ]] && { travixes+=("$t"); break; }
  done
fi
[[ ${#travixes[@]} -gt 0 ]] || { echo "travix not found; build it or pass --travix PATH" >&2; exit 1; }
for t in "${travixes[@]}"; do [[ -x $t ]] || { echo "not a program: $t" >&2; exit 1; }; done
for tool in hyperfine python3 diff; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d "${base:-${TMPDIR:-/tmp}}/first-copy.XXXXXX")
if [[ $keep -eq 0 ]]; then trap 'rm -rf "$work"' EXIT; fi
src=$work/src
echo "work: $work ($(df -T "$work" | awk 'NR==2 {print $2}'))"

make_tree "$src" "$files"
echo "source: $files files in $(find "$src" -type d | wc -l) folders, $(du -sh "$src" | cut -f1)"

names=("cp -a" "cp -a + sync")
cmds=("cp -a '$src' '$work/dst0'" "cp -a '$src' '$work/dst1' && sync")
for t in "${travixes[@]}"; do
  n=${#cmds[@]}
  names+=("travix $t")
  cmds+=("'$t' --state '$work/state$n' '$src' '$work/dst$n' >/dev/null")
  if [[ $withSync -eq 1 ]]; then
    n=${#cmds[@]}
    names+=("travix $t + sync")
    cmds+=("'$t' --state '$work/state$n' '$src' '$work/dst$n' >/dev/null && sync")
  fi
done
args=()
for i in "${!cmds[@]}"; do
  # Each command starts from an empty destination and state folder, with
  # the removal of the previous run's files already on the disk (else a
  # "sync" in the timed command would pay for it).
  args+=(--prepare "rm -rf '$work/dst$i' '$work/state$i' && mkdir '$work/state$i' && sync")
done
for i in "${!cmds[@]}"; do args+=(--command-name "${names[$i]}" "${cmds[$i]}"); done

hyperfine --runs "$runs" --warmup 1 --export-json "$work/times.json" "${args[@]}"

status=0
for i in "${!cmds[@]}"; do
  if ! diff -r -q "$src" "$work/dst$i" >/dev/null; then
    echo "!! ${names[$i]}: destination differs from the source" >&2; status=1
  fi
  if [[ -n $(find "$work/dst$i" -name '.zendry-tmp-*' | head -1) ]]; then
    echo "!! ${names[$i]}: temporary files left" >&2; status=1
  fi
done

python3 - "$work/times.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
cp = res[0]
print("\n%-60s %9s %9s %9s %7s" % ("command", "mean s", "median s", "min s", "x cp -a"))
for r in res:
    print("%-60s %9.3f %9.3f %9.3f %7.2f" % (r["command"][-60:], r["mean"], r["median"], r["min"],
                                             r["median"] / cp["median"]))
PY
exit $status
