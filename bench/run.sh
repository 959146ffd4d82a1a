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
#   QM_BENCH_LENGTHS  lengths to run, in digits (default: all the benchmark has), each in a
#                     process of its own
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

bin="$build/bench/square_bench"
lengths=${QM_BENCH_LENGTHS:-$("$bin" --benchmark_list_tests | sed -n 's#^BM_step/\([0-9]*\)/.*#\1#p')}

for threads in ${QM_BENCH_THREADS:-1 8}; do
  echo "== $threads thread(s); load: $(uptime | sed 's/.*load average: //')"
  log="$build/bench-$threads-threads.log"
  : >"$log"
  first=1
  for n in $lengths; do
    # Each length in a process of its own: with the other lengths' arrays and plans held as
    # well, the whole-length transform pair at 4096K took 125 ms on one thread, 69 alone.
    # Repetitions interleaved at random, so that a change of machine load falls on every
    # benchmark of the length alike and its ratios stay comparable.
    if ! out=$(OMP_NUM_THREADS=$threads "$bin" \
      --benchmark_repetitions="$reps" --benchmark_min_time="$min_time" \
      --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
      --benchmark_color=false "$@" --benchmark_filter="/$n/" 2>&1); then
      echo "$out" >>"$log"
      echo "square_bench failed at length $n on $threads thread(s); see $log" >&2
      exit 1
    fi
    echo "$out" >>"$log"
    # The table: its title and column names once, then the length's row.
    table=$(echo "$out" | sed -n '/^squaring step,/,$p')
    if [ "$(echo "$table" | wc -l)" -lt 3 ]; then
      echo "square_bench has no length $n (see $log)" >&2
      exit 1
    fi
    if [ "$first" = 1 ]; then
      echo
      echo "$table" | head -n 2
      first=0
    fi
    echo "$table" | tail -n +3
  done
  echo "(each benchmark's repetitions: $log)"
done
echo "== done; load: $(uptime | sed 's/.*load average: //')"
