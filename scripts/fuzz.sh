#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (build folder build/fuzz, or $ZENDRY_FUZZ_BUILD)
# and runs each one in turn:
#   1. every saved crash under fuzz/regressions/<target>/, as plain inputs, so
#      a fixed fault stays fixed;
#   2. fuzzing for SECONDS (default 60) from the seeds in fuzz/corpus/<target>/
#      plus what earlier runs found (kept in the build folder).
# Exits non-zero when any target crashes, leaks or breaks a property; the
# input that did it is kept under <build>/artifacts/<target>/ — copy it into
# fuzz/regressions/<target>/ once the fault is fixed.
#
#   scripts/fuzz.sh [--cpu] [SECONDS]   every target
#   ZENDRY_FUZZ_ONLY=ignore_rules_fuzz scripts/fuzz.sh 600
#
# SECONDS is wall time; with --cpu it is CPU time (user + system) per target,
# which a loaded machine needs longer to give. The fuzzers run one at a time
# at the lowest priority (ZENDRY_FUZZ_NICE sets another).
set -euo pipefail
cd "$(dirname "$0")/.."

cpu=0
if [ "${1:-}" = --cpu ]; then cpu=1; shift; fi
seconds=${1:-60}
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: scripts/fuzz.sh [--cpu] [SECONDS]" >&2; exit 2; }
niceness=${ZENDRY_FUZZ_NICE:-19}
build=${ZENDRY_FUZZ_BUILD:-build/fuzz}

bash scripts/install-deps.sh >/dev/null

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DZENDRY_FUZZ=ON >/dev/null
fi
nice -n 19 cmake --build "$build" --target fuzzers -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

targets=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  if [ -n "${ZENDRY_FUZZ_ONLY:-}" ] && [ "$name" != "$ZENDRY_FUZZ_ONLY" ]; then continue; fi
  targets+=("$name")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no target named ${ZENDRY_FUZZ_ONLY:-}" >&2; exit 2; }

failed=()
for name in "${targets[@]}"; do
  bin="$build/fuzz/$name"
  work="$build/corpus/$name"
  artifacts="$build/artifacts/$name/"
  mkdir -p "$work" "$artifacts" "fuzz/corpus/$name"
  log="$build/artifacts/$name.log"

  regressions=()
  if [ -d "fuzz/regressions/$name" ]; then
    while IFS= read -r -d '' f; do regressions+=("$f"); done \
      < <(find "fuzz/regressions/$name" -type f -print0 | sort -z)
  fi
  if [ ${#regressions[@]} -gt 0 ]; then
    if ! nice -n 19 "$bin" -artifact_prefix="$artifacts" "${regressions[@]}" >"$log" 2>&1; then
      echo "fuzz: $name: a saved regression fails again (log: $log)"
      tail -n 30 "$log"
      failed+=("$name")
      continue
    fi
  fi

  # The machine may be shared: CPU time (user + system) says how much
  # fuzzing was really done.
  # With --cpu the kernel ends the fuzzer when its budget is spent (SIGXCPU
  # at the soft limit, SIGKILL a little later): that is the clean end.
  status=0
  (
    if [ "$cpu" = 1 ]; then ulimit -H -t $((seconds + 5)); ulimit -S -t "$seconds"; limit=0; else limit=$seconds; fi
    exec /usr/bin/time -f 'cpu-seconds: %U %S' -o "$log.time" \
      nice -n "$niceness" "$bin" -max_total_time="$limit" -timeout=25 -rss_limit_mb=2560 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts" \
      "$work" "fuzz/corpus/$name"
  ) >"$log" 2>&1 || status=$?
  if [ "$cpu" = 1 ] && grep -qE 'terminated by signal (9|24)$' "$log.time" &&
     awk -v s="$seconds" '/^cpu-seconds:/ { exit !($2 + $3 >= 0.95 * s) }' "$log.time"; then
    status=0
  fi
  if [ "$status" = 0 ]; then
    runs=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
    used=$(awk '/^cpu-seconds:/ { printf "%.0f", $2 + $3 }' "$log.time")
    echo "fuzz: $name: clean, ${runs:-?} inputs, ${used:-?} CPU-seconds," \
      "${#regressions[@]} regressions pass"
  else
    echo "fuzz: $name: FOUND A FAULT (log: $log, input under $artifacts)"
    grep -E 'ERROR|property violated|SUMMARY|^    #[0-9] ' "$log" | head -n 20 || tail -n 30 "$log"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: faults in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
