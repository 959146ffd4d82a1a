// The careful round-off test: the first 1000 squarings of a fresh test with the error
// measured and read back at every one.
#pragma once

// Runs squarings *j ... *j + 999 (fewer when q - 2 comes first) with g_ei set to 1 for the
// duration. 0: passed; *j has advanced by 1000, *offset is the offset after the last
// squaring and g_xint holds its integer digits. 1: an error above 0.35 (or one that is not
// a number), or an average above 0.25; g_fftlen has been raised by one index, *j and
// *offset are unchanged, and the caller sets the test up again. When g_fftlen is already
// the largest index admissible for q (g_ubi), a failure ends the process with status 2
// instead, since a longer length cannot be had. A negative average (a failing device)
// also ends the process with status 2.
int round_off_test(int q, int n, int* j, int* offset);
