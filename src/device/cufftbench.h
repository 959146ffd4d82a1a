// The FFT benchmark: one squaring iteration timed for every reasonable length in a range;
// the lengths that beat every longer one become the device's FFT-length file.
#pragma once

#include <span>

#include "core/accel.h"

// k with every factor 2, 3, 5 and 7 divided out: a length of k K is reasonable when this
// is at most 1 (k >= 1).
int isReasonable(int k);

// The largest prime exponent for a length of k K: trunc(k^e * f / 1.01), made odd, then
// lowered by 2 until prime. The file uses (0.9784876919, 22366.92473079), the
// standard-output fallback (0.9782989529, 22379.9259682859).
int max_exponent(int k, double e, double f);

// The keep rule over sums[i] (length start + i K, 0 for untimed lengths), from the
// longest length down: an entry stays when it is below every longer kept one; the
// power-of-two checkpoint lengths P, P/2, ... (P the smallest power of two at least
// sums.size(), halved) are never cleared; every other entry becomes 0.
void select_lengths(std::span<float> sums, int start);

// Runs the benchmark for start ... end K with `passes` timed batches per length and
// writes "<device name> fft.txt", moving an older file to "<device name> fft<stamp>.txt".
// A length that faults the device is measured again after a device reset, at most three
// times in all. Bad bounds or passes end the process with status 2.
void cufftbench(int start, int end, int passes, int device);

// ---- shared with the thread benchmark ------------------------------------------------

// Prints message (one %d for value) on standard error and ends the process with status 2.
[[noreturn]] void bench_refuse(const char* message, int value);

// The start event (default flags) and the stop event (blocking wait) of a timed stretch.
void bench_events(cudaEvent_t* start, cudaEvent_t* stop);

// Iterations in one timed batch: spreads the cost of the two events.
constexpr int QM_BENCH_BATCH = 50;

// Device arrays for n digits, cleared: the benchmarks time the kernels on contents that
// do not matter, but they must be numbers (no NaN or stray shift widths on the host).
void bench_alloc(int n);

// One benchmark iteration at k K on g_plan: transform, square on (n / (4 ts)) x ts,
// transform, rcb<10,0,0> on k x 128 with maximum error maxerr, splice<0> on ceil(k / tp) x tp.
// False when a transform failed.
bool bench_iteration(int k, int ts, int tp, float maxerr = 0.5f);

// Records start, runs QM_BENCH_BATCH iterations, records stop and waits for it. On
// success stores the time of one iteration in *ms; returns the wait's result, else that
// of the batch's launches, a failed transform as a launch failure (record and
// elapsed-time failures end the process).
cudaError_t time_batch(cudaEvent_t start, cudaEvent_t stop, int k, int ts, int tp, float* ms);
