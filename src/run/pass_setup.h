// The set-up of a test pass from its checkpoint record: the length table, the length,
// the thread counts, then the digit layout and the device arrays.
#pragma once

#include <cstdint>

// Sets everything up for (q, n) from a checkpoint record (see the checkpoint files) and
// returns the host digit array (owned by the caller until close_lucas / free_host).
// total_time, time_adj and iter_adj may be null. Null, with nothing allocated, when a
// quit request ended the wait for the lock of the FFT-length or thread file.
int* init_lucas(unsigned* record, int q, int* n, int* j, int* offset, uint64_t* total_time,
                uint64_t* time_adj, unsigned* iter_adj);
