#!/usr/bin/env bash
# Builds the squaring-step benchmark and runs it on 1 and on 8 threads, printing for every
# length the step on the host's four-step transform and on the reference transform, the
# raw transform pair, one GMP squaring, their ratios (medians of the repetitions) and the
# largest round-off error of each transform.
# Usage: bench/run.sh [extra benchmark arguments...]
#   QM_BENCH_BUILD  build directory (default build)
#   QM_BENCH_REPS   repetitions per benchmark (default 5)
#   QM_BENCH_TIME   minimum seconds per repetition (default 0.5)
#   QM_BENCH_THREADS  thread counts to run (default "1 8")
# The transforms are planned as the program plans them (QM_FFTW_PLANNER as for the program,
# wisdom in the user's cache), so the first run of a length on a machine measures plans.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QM_BENCH_BUILD:-build}
reps=${QM_BENCH_REPS:-5}
min_time=${QM_BENCH_TIME:-0.5}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs" --target square_bench >/dev/null

for threads in ${QM_BENCH_THREADS:-1 8}; do
  echo "== $threads thread(s); load: $(uptime | sed 's/.*load average: //')"
  # Repetitions interleaved at random, so that a change of machine load falls on every
  # benchmark alike and the ratios of one run stay comparable.
  OMP_NUM_THREADS=$threads "$build/bench/square_bench" \
    --benchmark_repetitions="$reps" --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
    --benchmark_color=false "$@"
done
echo "== done; load: $(uptime | sed 's/.*load average: //')"
