#!/usr/bin/env bash
# The long kill test: travix --delete jobs over about 2,000 files, each
# killed with SIGKILL at a random moment, with random edits, renames and
# deletes between them; then one clean job must leave the destination equal
# to the source and the next one must find nothing to do.
#
#   scripts/kill-soak.sh [JOBS [ROUNDS]]     (defaults: 100 jobs, 1 round)
#
# Each round uses a new seed (printed; ZENDRY_KILL_SEED=<seed> replays one).
# Needs a build of engine_test in build/test (or set BUILD=<dir>).
set -euo pipefail
jobs=${1:-100}
rounds=${2:-1}
build=${BUILD:-build/test}
bin="$build/tests/engine/engine_test"
[[ -x $bin ]] || { echo "kill-soak: build $bin first" >&2; exit 2; }
for ((r = 1; r <= rounds; r++)); do
  seed=${ZENDRY_KILL_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
  echo "kill-soak: round $r of $rounds, $jobs jobs, seed $seed"
  ZENDRY_KILL_SEED=$seed ZENDRY_KILL_JOBS=$jobs "$bin" --gtest_filter='KillTest.*'
done
