// The result record of a finished test: one line appended to the results file under its
// lock, and the summary on standard output.
#pragma once

#include <sys/time.h>

#include <cstdint>

// Reads the final digits of M(q) from the device into `host` (n entries), decides prime
// or composite, appends the record to g_RESULTSFILE under its lock and prints the
// summary with the total time: `total_microseconds` so far plus the time since `mark`
// (the last report). A composite result removes the checkpoint files; a prime one keeps
// them. Resets g_fft_count for the next test. A results file that cannot be opened ends
// the process with status 1, before anything is written or removed.
void write_result(int q, int n, int offset, int* host, uint64_t total_microseconds,
                  const timeval& mark);
