// The thread benchmark: for each length of a range, the threads per block of the squaring
// and splice kernels that make one iteration fastest, appended to the device's thread
// file; with a start of 0, a per-kernel breakdown or an endless transform-timing loop.
#pragma once

// mode bits of the thread search
constexpr int QM_TB_TABLE = 1;    // walk the FFT-length table instead of every K value
constexpr int QM_TB_NO_32 = 2;    // no 32 threads for the squaring kernel
constexpr int QM_TB_NO_MAX = 4;   // no largest thread count for the squaring kernel
constexpr int QM_TB_QUIET = 8;    // only the "min time" line per length

// start > 0: the thread search over start ... end K with `passes` batches per
// configuration; appends "%5d %4d %4d %10.5f" lines to "<device name> threads.txt".
// start == 0: kernel_percentages(end, passes, mode). Refuses (status 2) a negative start,
// fewer than 1 pass in the search, and a bad end.
void threadbench(int start, int end, int passes, int mode, int device);

// passes > 0: the time per iteration of the carry, splice, squaring kernels and the
// transforms at k K, measured twice, with their shares of the iteration. passes == 0:
// transforms without end, a line every `mode & ~1` of them (timed when mode bit 0 is
// set); refuses an interval below 2 with status 2.
void kernel_percentages(int k, int passes, int mode);
