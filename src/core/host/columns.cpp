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

// One Stockham stage of radix P after Ns points: the P points j + r R/P, twiddled by the
// stage's roots of k = j mod Ns, transformed, go to rows (j - k) P + k + r Ns. d0: the
// sub-block's first column, for the four-step twiddle.
template <int P, bool InSplit, bool OutSplit, bool Outer>
void stage(int R, int Ns, const double* roots, const double* in, long ip, double* out, long op,
           const column_twiddles* outer, int d0) {
  const int m = R / P;
  for (int j = 0; j < m; ++j) {
    const int k = j % Ns;
    const int first = (j - k) * P + k;
    const double* w = roots + 2 * (P - 1) * k;
    for (int g = 0; g < groups; ++g) {
      v4d re[P], im[P];
#pragma GCC unroll 8
      for (int r = 0; r < P; ++r) load_point<InSplit>(in + (j + r * m) * ip + 8 * g, re[r], im[r]);
      if (k)
#pragma GCC unroll 8
        for (int r = 1; r < P; ++r) rotate(re[r], im[r], splat(w[2 * r - 2]), splat(w[2 * r - 1]));
      if constexpr (P == 8) dft8(re, im);
      else dft4(re, im);
#pragma GCC unroll 8
      for (int r = 0; r < P; ++r) {
        const int row = first + r * Ns;
        // Row 0's twiddle is 1 and leaves it as it is: no test in the loop.
        if constexpr (Outer) {
          const double* s = outer->step + 128 * row + d0 + 4 * g;
          const double* b = outer->bases + row * outer->bases_pitch;
          v4d wr, wi;
          load4(wr, s);
          load4(wi, s + 64);
          rotate(wr, wi, splat(b[0]), splat(b[1]));
          rotate(re[r], im[r], wr, wi);
        }
        store_point<OutSplit>(out + row * op + 8 * g, re[r], im[r]);
      }
    }
  }
}

template <bool InSplit, bool OutSplit, bool Outer = false>
void stage_of(int P, int R, int Ns, const double* roots, const double* in, long ip, double* out,
              long op, const column_twiddles* outer, int d0) {
  if (P == 8) stage<8, InSplit, OutSplit, Outer>(R, Ns, roots, in, ip, out, op, outer, d0);
  else stage<4, InSplit, OutSplit, Outer>(R, Ns, roots, in, ip, out, op, outer, d0);
}

}  // namespace

long column_scratch(int R) { return 2 * scratch_pitch * R; }

void transform_columns(const column_plan& p, const double* in, long in_pitch, double* out,
                       long out_pitch, double* scratch, const column_twiddles* outer) {
  const int R = p.R, last = p.stages - 1;
  for (int d0 = 0; d0 < 64; d0 += lanes) {
    double* a = scratch;
    double* b = scratch + scratch_pitch * R;
    stage_of<false, true>(p.radix[0], R, 1, p.roots[0], in + 2 * d0, in_pitch, a, scratch_pitch,
                          nullptr, d0);
    int Ns = p.radix[0];
    for (int s = 1; s < last; ++s) {
      stage_of<true, true>(p.radix[s], R, Ns, p.roots[s], a, scratch_pitch, b, scratch_pitch,
                           nullptr, d0);
      Ns *= p.radix[s];
      double* t = a;
      a = b;
      b = t;
    }
    if (outer)
      stage_of<true, false, true>(p.radix[last], R, Ns, p.roots[last], a, scratch_pitch, out + 2 * d0,
                                  out_pitch, outer, d0);
    else
      stage_of<true, false>(p.radix[last], R, Ns, p.roots[last], a, scratch_pitch, out + 2 * d0,
                            out_pitch, nullptr, d0);
  }
}
#else
long column_scratch(int) { return 0; }
void transform_columns(const column_plan&, const double*, long, double*, long, double*,
                       const column_twiddles*) {}
#endif
