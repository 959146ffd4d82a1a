// One Lucas-Lehmer iteration on the device: s <- s^2 - 2 mod 2^q - 1 on the weighted
// digits in g_x, and the device's record of the largest round-off error.
#pragma once

// Flags of lucas_square.
constexpr int QM_SQ_FULL = 1;  // measure the error, write the digits to g_xint, read back
constexpr int QM_SQ_READ = 2;  // read the error back

// Squares the residue in place and doubles *offset modulo q. The carry kernel measures
// the round-off error when j is a multiple of g_ei or flags has QM_SQ_FULL. With a
// read-back (either flag) returns the largest error recorded above *maxerr since the last
// reset_err (0 when none), raising *maxerr to it, or -1 after a report when the read-back
// fails or a launch since the last read-back failed (cudaGetLastError). Without one
// returns 0, or -1 when the polite wait (g_pf, every g_po-th j) fails. A failed transform
// is reported and returns -1 at once. A NaN or infinity in the transform counts as an
// error of 0.5, the largest there is.
// `last` is the caller's last iteration, unused here.
float lucas_square(int q, int n, int j, int last, int* offset, float* maxerr, int flags);

// Clears the device's error record (ends the process when it cannot) and scales the
// running maximum by factor.
void reset_err(float* maxerr, float factor);
