// Four pairs of the pointwise squaring at once, for both host squaring steps (the
// reference's square kernel and the four-step transform's row pass). The points are loaded
// and stored four doubles at a time and shuffled into one array per component, in the
// order 0, 2, 1, 3 inside each four, which interleaved points give with the fewest
// shuffles across 128-bit halves (the pairs are independent, so their order does not
// matter); the four squarings, kernel_math.h's square_pair, then vectorise.
#pragma once

#include "core/host/v4d.h"
#include "core/kernel_math.h"

// The four squarings, kernel_math.h's square_pair, of the pairs (A_k, B_k) held in lane k
// of ar, ai and br, bi, with the roots c[k], s[k]: through arrays, whose loop vectorises.
__attribute__((always_inline)) inline void square_lanes(v4d& ar, v4d& ai, v4d& br, v4d& bi,
                                                        const double* c, const double* s) {
  alignas(32) double xr[4], xi[4], yr[4], yi[4];
  store4(xr, ar);
  store4(xi, ai);
  store4(yr, br);
  store4(yi, bi);
  for (int k = 0; k < 4; ++k) square_pair(xr[k], xi[k], yr[k], yi[k], c[k], s[k]);
  load4(ar, xr);
  load4(ai, xi);
  load4(br, yr);
  load4(bi, yi);
}

// Pairs k < 4 of the interleaved complex points A_k at a + 2k and B_k at b - 2k, squared
// with the roots c[k], s[k], which are held in the order 0, 2, 1, 3. Inlined into each
// caller's clone.
__attribute__((always_inline)) inline void square_four(double* a, double* b, const double* c,
                                                       const double* s) {
  v4d p0, p1, q0, q1;
  load4(p0, a);
  load4(p1, a + 4);
  load4(q0, b - 6);
  load4(q1, b - 2);
  v4d ar = __builtin_shufflevector(p0, p1, 0, 4, 2, 6), ai = __builtin_shufflevector(p0, p1, 1, 5, 3, 7);
  v4d br = __builtin_shufflevector(q0, q1, 6, 2, 4, 0), bi = __builtin_shufflevector(q0, q1, 7, 3, 5, 1);
  square_lanes(ar, ai, br, bi, c, s);
  store4(a, __builtin_shufflevector(ar, ai, 0, 4, 2, 6));
  store4(a + 4, __builtin_shufflevector(ar, ai, 1, 5, 3, 7));
  store4(b - 6, __builtin_shufflevector(br, bi, 3, 7, 1, 5));
  store4(b - 2, __builtin_shufflevector(br, bi, 2, 6, 0, 4));
}

// The same for points split in fours (core/host/columns.h): A_k the columns of the group at
// a in the order of its lanes, B_k those of the group at b in the reverse order, which
// pairs each A with its B when the two groups mirror each other.
__attribute__((always_inline)) inline void square_four_split(double* a, double* b, const double* c,
                                                             const double* s) {
  v4d ar, ai, q0, q1;
  load4(ar, a);
  load4(ai, a + 4);
  load4(q0, b);
  load4(q1, b + 4);
  v4d br = __builtin_shufflevector(q0, q0, 3, 2, 1, 0), bi = __builtin_shufflevector(q1, q1, 3, 2, 1, 0);
  square_lanes(ar, ai, br, bi, c, s);
  store4(a, ar);
  store4(a + 4, ai);
  store4(b, __builtin_shufflevector(br, br, 3, 2, 1, 0));
  store4(b + 4, __builtin_shufflevector(bi, bi, 3, 2, 1, 0));
}
