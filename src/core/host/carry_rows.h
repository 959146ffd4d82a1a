// The host carry and splice kernels' rows, for a squaring step that produces the digits
// in columns of rows rather than carry block by carry block (core/host/fused_square.cpp).
// The rows are those of rcb/rcbl (128 digits, in carry-block order within each block), so
// a caller that hands every row of a block over in order gets the digits, block data,
// carries and errors rcb/rcbl give, and the splice of its blocks' first digits.
#pragma once

// Carries `rows` rows of 128 digits: row i's weighted values at x + stride i (in place), its
// first digit at digit index first + i * pitch (multiples of 128) in carry blocks of
// L = 2^T digits, blocks of them. running[i] carries row i's block from row to row: it is
// set to 0 at a block's first row, and after the block's last row it is stored as the
// carry out, carry[(b + 1) mod blocks]; a block's first row also leaves its first two
// digits in data[2b], data[2b + 1]. E and R as for rcb (R = 1 implies E = 1): with R = 1
// the digits go to digits[] too. Returns the largest error of the rows (E = 1), or 0.5
// when E = 0 and a value is unmeasurable, else 0. C: int (32-bit carries) or long long.
template <typename C>
float carry_rows(int T, int E, int R, double* x, int stride, int rows, int first, int pitch, C* running,
                 int* digits, int* data, C* carry, const double* ttp, const unsigned* s, int J,
                 int v, int blocks);

// Splices `rows` carry blocks as the splice kernel does: block i = b0 + r * b_step (of L =
// 2 half digits) takes the carry into it, carry[i], on its first two digits data[2i],
// data[2i + 1]; their weighted values go to x + stride r, and with digits (R = 1) the
// digits to digits[i L], digits[i L + 1].
template <typename C>
void splice_rows(int rows, int b0, int b_step, int half, double* x, int stride, int* digits,
                 const int* data, const C* carry, const double* ttp1);
