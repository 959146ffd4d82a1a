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
// 4 last / first: 2048K (128 rows) 18.6 / 18.7, 4096K (256 rows) 36.2 / 38.3.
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
// c0, bases + r * bases_pitch (re, im), times step[128 r + d] (re), step[128 r + 64 + d] (im),
// d in the order 0, 2, 1, 3 within each four.
struct column_twiddles {
  const double* step;
  const double* bases;
  long bases_pitch;
};

// Doubles of scratch that transform_columns needs for R points.
long column_scratch(int R);

// Column d < 64, row r: in[r * in_pitch + 2 d] (complex, interleaved) to out[r * out_pitch
// + 2 d], out times the twiddle of row r > 0 when outer is given. out may be in. Needs
// AVX2 and FMA; scratch 64-byte aligned.
void transform_columns(const column_plan& p, const double* in, long in_pitch, double* out,
                       long out_pitch, double* scratch, const column_twiddles* outer);
