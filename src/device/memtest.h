// The GPU memory test: a test area of 25 MiB blocks filled with data a Lucas-Lehmer test
// keeps on the device, copied block to block and compared after every copy.
#pragma once

// Elements (doubles) of one block: 3200K, 25 MiB.
constexpr int QM_MEMTEST_BLOCK = 3276800;

// Tests `size` blocks (fewer when free memory is short) with passes x 10000 copies per
// block and data type; prints progress lines and the total of differing elements.
// Refuses (status 2) a size or pass count below 1. For tests, QM_MEMTEST_COPIES=N (read
// only here) makes a progress line every N copies instead of every 10000.
void memtest(int size, int passes, int device);
