#!/usr/bin/env bash
# Builds the squaring-step benchmark and runs it on one thread and on all threads (nproc),
# printing for every length the step, the raw transform pair, one GMP squaring and the
# ratios step / raw pair and GMP / step (medians of the repetitions).
# Usage: bench/run.sh [extra benchmark arguments...]
#   QM_BENCH_BUILD  build directory (default build)
#   QM_BENCH_REPS   repetitions per benchmark (default 5)
#   QM_BENCH_TIME   minimum seconds per repetition (default 0.5)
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

all=$(nproc)
for threads in 1 "$all"; do
  echo "== $threads thread(s); load: $(uptime | sed 's/.*load average: //')"
  # Repetitions interleaved at random, so that a change of machine load falls on every
  # benchmark alike and the ratios of one run stay comparable.
  OMP_NUM_THREADS=$threads "$build/bench/square_bench" \
    --benchmark_repetitions="$reps" --benchmark_min_time="$min_time" \
    --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
    --benchmark_color=false "$@"
done
echo "== done; load: $(uptime | sed 's/.*load average: //')"
