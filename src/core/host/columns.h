// Host build: the four-step transform's R-point column transforms of 64 columns at a time,
// four columns to a vector, so that every root inside a transform is one scalar for all
// lanes. Stockham stages of radix 8 and 4 (sign +1, unscaled, as FFTW_BACKWARD), the first
// reading the columns where they lie, the last writing them where they go, with the
// four-step twiddle on the way when asked.
#pragma once

struct column_plan {
  int R = 0, stages = 0;  // no stages: the CPU or R is not served
  int radix[3] = {};
  // Stage s of radix p after Ns points: per k < Ns the roots e^(2 pi i r k / (Ns p)),
  // r = 1 .. p - 1, as (re, im).
  const double* roots[3] = {};
};

// The radices of R, a power of two from 16 to 512, into radix; the number of stages, or 0.
// Radix 8 where it fits, a 4 for the rest, last; two stages at least, the first reading the
// columns, the last writing them. The step, one thread, ms, medians of 5 interleaved, the
// 4 last / first: 2048K (128 rows) 18.6 / 18.7, 4096K (256 rows) 36.2 / 38.3; in the row
// transform's 128-point pass, medians of 4: 1024K 7.90 / 8.46, 2048K 16.58 / 16.97.
inline int column_radices(int R, int* radix) {
  switch (R) {
    case 16: radix[0] = 4; radix[1] = 4; return 2;
    case 32: radix[0] = 8; radix[1] = 4; return 2;
    case 64: radix[0] = 8; radix[1] = 8; return 2;
    case 128: radix[0] = 8; radix[1] = 4; radix[2] = 4; return 3;
    case 256: radix[0] = 8; radix[1] = 8; radix[2] = 4; return 3;
    case 512: radix[0] = 8; radix[1] = 8; radix[2] = 8; return 3;
    default: return 0;
  }
}

// The four-step twiddle w^(r (c0 + d)) of row r, column d < 64 of the block c0: the root at
// c0, bases + r * bases_pitch (re, im), times step[step_pitch r + d] (re), step[step_pitch r
// + 64 + d] (im), d in the order 0, 2, 1, 3 within each four. A step_pitch of 0 gives every
// row the same steps (the row transform's outer twiddle, whose rows are one matrix row's).
struct column_twiddles {
  const double* step;
  const double* bases;
  long bases_pitch;
  long step_pitch = 128;
};

// Doubles of scratch that transform_columns needs for R points.
long column_scratch(int R);

// Points of four columns d = 4 g .. 4 g + 3 of a row lie at 8 g .. 8 g + 7 from the row's
// column 0 either interleaved, (re, im) of each in turn, or split: the four real parts,
// then the four imaginary parts, of the columns in the order 0, 2, 1, 3, as a stage's
// vectors hold them, so that loading and storing them takes no shuffle.

// Column d < 64, row r: in[r * in_pitch + 2 d] to out[r * out_pitch + 2 d] (complex, split
// where asked, else interleaved), out times the twiddle of row r > 0 when outer is given.
// out may be in. Needs AVX2 and FMA; scratch 64-byte aligned.
void transform_columns(const column_plan& p, const double* in, long in_pitch, bool in_split,
                       double* out, long out_pitch, bool out_split, double* scratch,
                       const column_twiddles* outer);

// The M-point transform of one row (sign +1, unscaled, as FFTW_BACKWARD), M = A B for A and B
// from 64 to 512 (see row_factors): the row as A rows of B points (c = c1 + B c2), A-point
// transforms of its B columns times w_M^(k2 c1), stored transposed by their last stage,
// then B-point transforms of the A columns, which leave frequency k2 + A k1 at row k1,
// column k2: the natural order. A blocked transpose of 8 x 8 after the first pass, in
// place of the transposed stores, took 7 % of the step at 1024K (one thread, ms, medians
// of 3 / 5: 8.97 / 8.33).
struct row_plan {
  int M = 0;  // 0: not served
  int A = 0, B = 0;
  column_plan first, second;  // A rows, B rows
  // w_M^(k2 c1), k2 < A, c1 < B: per k2, per block of 64 c1, 64 real parts, then 64
  // imaginary parts, in the order 0, 2, 1, 3 within each four. One rounded root each: as
  // the product of a table of k2 mod A/4 and one of the rest (36 in place of 128 KiB at
  // 8192) the largest error rose from 0.1875 to 0.2188 at 1024K and 4096K, and the step,
  // one thread, medians of 5 interleaved, ms, went 7.89 -> 8.55 at 1024K, 35.6 -> 33.8 at
  // 4096K.
  const double* inner = nullptr;
};

// A and B for M, a power of two from 4096 to 262144; false where not served.
inline bool row_factors(int M, int* A, int* B) {
  if (M < 4096 || M > 262144 || (M & (M - 1))) return false;
  int a = 64;
  while (a * a < M) a *= 2;
  // A >= B. The step, one thread, ms, medians of 4 interleaved, M 8192 as 128 x 64 / 64 x
  // 128: 1024K 8.21 / 8.62, 2048K 16.70 / 17.48, 4096K 34.19 / 36.34.
  *A = a;
  *B = M / a;
  return true;
}

// Doubles of scratch that transform_row needs, 64-byte aligned.
long row_scratch(const row_plan& p);

// in[0 .. 2M) to out[0 .. 2M) (complex, both split or both interleaved; out is not in),
// with the four-step twiddle w^(r k) of row r when outer is given: outer->step that row's
// 64 steps (as column_twiddles' step of row r), outer->bases its M / 64 roots at the blocks
// of 64 columns (bases_pitch and step_pitch unused). Needs AVX2 and FMA.
void transform_row(const row_plan& p, const double* in, double* out, double* scratch,
                   const column_twiddles* outer, bool split);
