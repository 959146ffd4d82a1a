// Built for AVX2 and FMA (see CMakeLists.txt); called only where the CPU has both. No
// standard library here: its inline functions built so could be the ones the linker keeps.
#include "core/host/columns.h"

#include "core/host/v4d.h"
#include "core/kernel_math.h"

#if defined(__AVX2__) && defined(__FMA__)
namespace {

// Columns of a sub-block, carried through every stage before the next; each stage reads
// and writes whole 1 KiB rows of the block. The step, one thread, ms, medians of 5
// interleaved, 16 / 32 / 64 columns: 1024K 8.26 / 7.95 / 8.09, 2048K 18.09 / 17.68 / 17.11,
// 4096K 38.45 / 37.11 / 35.20.
// The same for the row transform's passes: medians of 4, 1024K 9.31 / 8.98 / 8.06, 2048K
// 18.92 / 18.36 / 17.35, 4096K 41.28 / 38.46 / 35.64.
constexpr int lanes = 64;
constexpr int groups = lanes / 4;
// Doubles per scratch row: the groups (re, then im, of four columns) and one cache line
// more, so that the rows a stage reads at a power-of-two stride spread over the sets.
constexpr long scratch_pitch = 8 * groups + 8;

v4d splat(double a) { return v4d{a, a, a, a}; }

// A point of four columns: interleaved (re, im) pairs, whose loads give the columns in the
// order 0, 2, 1, 3 with no shuffle across 128-bit halves; or re and im as in scratch.
template <bool Split>
void load_point(const double* p, v4d& re, v4d& im) {
  if constexpr (Split) {
    load4(re, p);
    load4(im, p + 4);
  } else {
    v4d a, b;
    load4(a, p);
    load4(b, p + 4);
    re = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    im = __builtin_shufflevector(a, b, 1, 5, 3, 7);
  }
}

template <bool Split>
void store_point(double* p, const v4d& re, const v4d& im) {
  if constexpr (Split) {
    store4(p, re);
    store4(p + 4, im);
  } else {
    store4(p, __builtin_shufflevector(re, im, 0, 4, 2, 6));
    store4(p + 4, __builtin_shufflevector(re, im, 1, 5, 3, 7));
  }
}

// How a stage stores: re and im as in scratch; interleaved (re, im) pairs; or interleaved
// and transposed, column d of row r at out[d op + 2 r], for the row transform.
enum store_kind { split, interleaved, transposed };

// Four columns of one row interleaved and transposed: 16 bytes to each of four rows.
void store_transposed(double* p, long op, const v4d& re, const v4d& im) {
  const v4d lo = __builtin_shufflevector(re, im, 0, 4, 2, 6);  // columns 0, 1
  const v4d hi = __builtin_shufflevector(re, im, 1, 5, 3, 7);  // columns 2, 3
  const v2d l0 = __builtin_shufflevector(lo, lo, 0, 1), l1 = __builtin_shufflevector(lo, lo, 2, 3);
  const v2d h0 = __builtin_shufflevector(hi, hi, 0, 1), h1 = __builtin_shufflevector(hi, hi, 2, 3);
  store2(p, l0);
  store2(p + op, l1);
  store2(p + 2 * op, h0);
  store2(p + 3 * op, h1);
}

// One Stockham stage of radix P after Ns points: the P points j + r R/P, twiddled by the
// stage's roots of k = j mod Ns, transformed, go to rows (j - k) P + k + r Ns. Outer: a
// twiddle of steps alone (1: the row transform's inner twiddle, no bases) or of steps
// times bases (2: the four-step twiddle). d0: the sub-block's first column, for it.
template <int P, bool InSplit, store_kind Out, int Outer>
void stage(int R, int Ns, const double* roots, const double* in, long ip, double* out, long op,
           const column_twiddles* outer, int d0) {
  const int m = R / P;
  for (int j = 0; j < m; ++j) {
    const int k = j % Ns;
    const int first = (j - k) * P + k;
    const double* w = roots + 2 * (P - 1) * k;
    for (int g = 0; g < groups; ++g) {
      v4d re[P], im[P];
      // Each point twiddled as soon as it is loaded: loaded all first, the twiddles found
      // every register taken and spilled. 64 columns of 64 points (8 x 8) in cache, one
      // thread, best of 5, three runs each, us, loaded first / so: 4.85-4.90 / 3.88-3.97
      // (32 points 1.57-1.60 / 1.56-1.59, 128 points 9.74-10.07 / 9.73-10.07).
      if (k) {
#pragma GCC unroll 8
        for (int r = 0; r < P; ++r) {
          load_point<InSplit>(in + (j + r * m) * ip + 8 * g, re[r], im[r]);
          if (r) rotate(re[r], im[r], splat(w[2 * r - 2]), splat(w[2 * r - 1]));
        }
      } else {
#pragma GCC unroll 8
        for (int r = 0; r < P; ++r) load_point<InSplit>(in + (j + r * m) * ip + 8 * g, re[r], im[r]);
      }
      // Point r of the transform, twiddled, to its row.
      auto put = [&](int r, v4d& xr, v4d& xi) {
        const int row = first + r * Ns;
        // Row 0's twiddle is 1 and leaves it as it is: no test in the loop.
        if constexpr (Outer > 0) {
          const double* s = outer->step + outer->step_pitch * row + d0 + 4 * g;
          v4d wr, wi;
          load4(wr, s);
          load4(wi, s + 64);
          if constexpr (Outer == 2) {
            const double* b = outer->bases + row * outer->bases_pitch;
            rotate(wr, wi, splat(b[0]), splat(b[1]));
          }
          rotate(xr, xi, wr, wi);
        }
        if constexpr (Out == transposed) store_transposed(out + 4 * g * op + 2 * row, op, xr, xi);
        else store_point<Out == split>(out + row * op + 8 * g, xr, xi);
      };
      if constexpr (P == 8) {
        // The even points stored before the odd ones are transformed, which frees their
        // registers for the twiddles. The step, medians of 9 interleaved (A/A within
        // 1.4 %): one thread 1024K / 2048K / 4096K 0.98 / 0.96 / 0.98 of the whole
        // transform, then the stores; 8 threads 0.98 / 0.97 / 0.97.
        v4d er[4], ei[4], orr[4], oi[4];
        dft8_halves(re, im, er, ei, orr, oi);
        dft4(er, ei);
#pragma GCC unroll 4
        for (int h = 0; h < 4; ++h) put(2 * h, er[h], ei[h]);
        dft4(orr, oi);
#pragma GCC unroll 4
        for (int h = 0; h < 4; ++h) put(2 * h + 1, orr[h], oi[h]);
      } else {
        dft4(re, im);
#pragma GCC unroll 4
        for (int r = 0; r < P; ++r) put(r, re[r], im[r]);
      }
    }
  }
}

template <bool InSplit, store_kind Out, int Outer = 0>
void stage_of(int P, int R, int Ns, const double* roots, const double* in, long ip, double* out,
              long op, const column_twiddles* outer, int d0) {
  if (P == 8) stage<8, InSplit, Out, Outer>(R, Ns, roots, in, ip, out, op, outer, d0);
  else stage<4, InSplit, Out, Outer>(R, Ns, roots, in, ip, out, op, outer, d0);
}

// transform_columns, with the first stage's load of InSplit and the last stage's store and
// twiddle of Out and Outer.
template <bool InSplit, store_kind Out, int Outer>
void columns_of(const column_plan& p, const double* in, long in_pitch, double* out, long out_pitch,
                double* scratch, const column_twiddles* outer) {
  const int R = p.R, last = p.stages - 1;
  for (int d0 = 0; d0 < 64; d0 += lanes) {
    double* a = scratch;
    double* b = scratch + scratch_pitch * R;
    stage_of<InSplit, split>(p.radix[0], R, 1, p.roots[0], in + 2 * d0, in_pitch, a, scratch_pitch,
                             nullptr, d0);
    int Ns = p.radix[0];
    for (int s = 1; s < last; ++s) {
      stage_of<true, split>(p.radix[s], R, Ns, p.roots[s], a, scratch_pitch, b, scratch_pitch,
                            nullptr, d0);
      Ns *= p.radix[s];
      double* t = a;
      a = b;
      b = t;
    }
    double* to = Out == transposed ? out + d0 * out_pitch : out + 2 * d0;
    stage_of<true, Out, Outer>(p.radix[last], R, Ns, p.roots[last], a, scratch_pitch, to, out_pitch,
                               outer, d0);
  }
}

// Complex points of padding on each row of the transposed row, as scratch_pitch pads.
constexpr long transposed_pad = 4;

}  // namespace

long column_scratch(int R) { return 2 * scratch_pitch * R; }

template <bool InSplit, store_kind Out>
void columns_twiddled(const column_plan& p, const double* in, long in_pitch, double* out,
                      long out_pitch, double* scratch, const column_twiddles* outer) {
  if (outer) columns_of<InSplit, Out, 2>(p, in, in_pitch, out, out_pitch, scratch, outer);
  else columns_of<InSplit, Out, 0>(p, in, in_pitch, out, out_pitch, scratch, nullptr);
}

void transform_columns(const column_plan& p, const double* in, long in_pitch, bool in_split,
                       double* out, long out_pitch, bool out_split, double* scratch,
                       const column_twiddles* outer) {
  auto* f = in_split ? out_split ? &columns_twiddled<true, split> : &columns_twiddled<true, interleaved>
                     : out_split ? &columns_twiddled<false, split> : &columns_twiddled<false, interleaved>;
  f(p, in, in_pitch, out, out_pitch, scratch, outer);
}

long row_scratch(const row_plan& p) {
  const int most = p.A > p.B ? p.A : p.B;
  return column_scratch(most) + 2 * (p.A + transposed_pad) * p.B;
}

template <bool Split>
void row_of(const row_plan& p, const double* in, double* out, double* scratch,
            const column_twiddles* outer) {
  constexpr store_kind Out = Split ? split : interleaved;
  const int A = p.A, B = p.B;
  double* columns = scratch;
  double* turned = scratch + column_scratch(A > B ? A : B);
  const long tp = 2 * (A + transposed_pad);
  // The A-point transforms of the B columns, stored transposed: B rows of A points.
  for (int c0 = 0; c0 < B; c0 += 64) {
    const column_twiddles inner{p.inner + 128 * (c0 / 64), nullptr, 0, 2L * B};
    columns_of<Split, transposed, 1>(p.first, in + 2 * c0, 2L * B, turned + c0 * tp, tp, columns, &inner);
  }
  for (int c0 = 0; c0 < A; c0 += 64) {
    if (outer) {
      const column_twiddles tw{outer->step, outer->bases + 2 * (c0 / 64), 2L * (A / 64), 0};
      columns_of<false, Out, 2>(p.second, turned + 2 * c0, tp, out + 2 * c0, 2L * A, columns, &tw);
    } else {
      columns_of<false, Out, 0>(p.second, turned + 2 * c0, tp, out + 2 * c0, 2L * A, columns, nullptr);
    }
  }
}

void transform_row(const row_plan& p, const double* in, double* out, double* scratch,
                   const column_twiddles* outer, bool split) {
  if (split) row_of<true>(p, in, out, scratch, outer);
  else row_of<false>(p, in, out, scratch, outer);
}
#else
long column_scratch(int) { return 0; }
void transform_columns(const column_plan&, const double*, long, bool, double*, long, bool, double*,
                       const column_twiddles*) {}
long row_scratch(const row_plan&) { return 0; }
void transform_row(const row_plan&, const double*, double*, double*, const column_twiddles*, bool) {}
#endif
