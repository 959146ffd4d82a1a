// The per-element arithmetic of the squaring step, shared by the GPU kernels and the host
// kernels so that both compute the same sequence of roundings. Only the calls to fma are
// fused; every other product and sum is rounded on its own (the build forbids contraction).
#pragma once

#include <math.h>

#include <cstdint>
#include <type_traits>

#include "core/accel.h"

// ---- square: the pointwise step between the two transforms ---------------------------

// Point 0, (x0, x1) -> ((P^2 + M^2)/2, (M^2 - P^2)/2) with P = x0 + x1, M = x0 - x1.
QM_HD void square_point0(double& x0, double& x1) {
  const double P = x0 + x1;
  const double M = x0 - x1;
  const double P2 = P * P;
  double h = fma(M, M, -P2);
  h = h * 0.5;
  x1 = h;
  x0 = P2 + h;
}

// Point N/2, (u, v) -> conjugate of its square, (u^2 - v^2, -2uv).
QM_HD void square_middle(double& u, double& v) {
  const double U = u;
  const double V = v;
  u = (V + U) * (U - V);
  v = V * (U * -2.0);
}

// The pair of points i and N - i, A = (ar, ai), B = (br, bi), with c = ct_i and
// s = ct_{n/4-i}. Untangles the two real halves, squares them and tangles them again, so
// that a second transform of the same direction yields the signed, scaled convolution.
QM_HD void square_pair(double& ar, double& ai, double& br, double& bi, double c, double s) {
  const double u = 0.5 - s;
  const double t1 = bi + ai;
  const double t2 = ar - br;
  const double ct1 = c * t1;
  const double p = fma(u, t2, -ct1);
  const double ut1 = u * t1;
  const double h = fma(t2, c, ut1);
  const double Yr = br + p;
  const double Yi = bi - h;
  const double Xr = ar - p;
  const double Xi = ai - h;
  const double ReY2 = (Yr - Yi) * (Yr + Yi);
  const double ImY2 = Yi * (Yr + Yr);
  const double S = fma(Xi, Xr + Xr, ImY2);
  const double D = fma(Xr - Xi, Xr + Xi, -ReY2);
  const double cS = c * S;
  const double g = fma(u, D, cS);
  const double cD = c * D;
  const double k = fma(u, S, -cD);
  ar = fma(Xr - Xi, Xr + Xi, -g);
  ai = fma(Xi, -(Xr + Xr), k);
  br = ReY2 + g;
  bi = -ImY2 + k;
}

// ---- four-step transform (host) ----------------------------------------------------

#if !defined(__CUDACC__) && defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include "core/host/v4d.h"

// Four lanes at once (the host's column transforms, built for AVX2 and FMA): each lane
// rounds as fma does.
inline v4d fma(v4d a, v4d b, v4d c) { return _mm256_fmadd_pd(a, b, c); }
#endif

// x <- x * w for complex x = (xr, xi) and w = (wr, wi): twiddles and their products. T is
// double, or v4d for four points at once.
template <typename T>
QM_HD void rotate(T& xr, T& xi, T wr, T wi) {
  const T r = fma(xr, wr, -(xi * wi));
  const T i = fma(xr, wi, xi * wr);
  xr = r;
  xi = i;
}

#if !defined(__CUDACC__)
// The small transforms of the host's column transforms, sign +1, unscaled, in place on
// points (re[k], im[k]) in natural order; T is a vector of lanes, each its own transform.
template <typename T>
QM_HD void dft4(T* re, T* im) {
  const T t0r = re[0] + re[2], t0i = im[0] + im[2];
  const T t1r = re[0] - re[2], t1i = im[0] - im[2];
  const T t2r = re[1] + re[3], t2i = im[1] + im[3];
  const T t3r = re[1] - re[3], t3i = im[1] - im[3];
  re[0] = t0r + t2r;
  im[0] = t0i + t2i;
  re[2] = t0r - t2r;
  im[2] = t0i - t2i;
  re[1] = t1r - t3i;  // t1 + i t3
  im[1] = t1i + t3r;
  re[3] = t1r + t3i;
  im[3] = t1i - t3r;
}

// The first half of the transform of eight points (sign +1, unscaled): the sums of the
// halves of four (er, ei) and their differences times e^(i pi k / 4) (orr, oi); dft4 of
// each gives the even and the odd points of the transform.
template <typename T>
QM_HD void dft8_halves(const T* re, const T* im, T* er, T* ei, T* orr, T* oi) {
  const double s = 0.70710678118654752440;
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    er[k] = re[k] + re[k + 4];
    ei[k] = im[k] + im[k + 4];
    orr[k] = re[k] - re[k + 4];
    oi[k] = im[k] - im[k + 4];
  }
  const T o1r = (orr[1] - oi[1]) * s, o1i = (orr[1] + oi[1]) * s;
  const T o2r = -oi[2], o2i = orr[2];
  const T o3r = -(orr[3] + oi[3]) * s, o3i = (orr[3] - oi[3]) * s;
  orr[1] = o1r;
  oi[1] = o1i;
  orr[2] = o2r;
  oi[2] = o2i;
  orr[3] = o3r;
  oi[3] = o3i;
}

#endif

#if !defined(__CUDACC__)
// The product of two unit roots held in long double, rounded once to double (host only:
// the twiddle at the start of a block of the four-step transform's columns).
inline void root_product(long double ar, long double ai, long double br, long double bi,
                         double* out) {
  out[0] = static_cast<double>(ar * br - ai * bi);
  out[1] = static_cast<double>(ar * bi + ai * br);
}
#endif

// ---- weights ---------------------------------------------------------------------------

// Bit l of a size or overflow word (l < 32). Taken in 64 bits: vectorised beside the
// 64-bit doubles of the carry loops, the bit then needs no widening to a double's lane
// (256K, one thread: the carry's first loop 0.28 -> 0.23 ms). As the sign of the shifted
// word, kept a bool, a choice on it is at most a shift, a compare and a blend; shifted back
// to an int it took a second shift and two compares more (131072 digits, one thread,
// medians of 7: the carry 0.210 -> 0.181 ms, with the error measured 0.358 -> 0.330).
QM_HD bool digit_bit(unsigned word, int l) {
  return static_cast<int64_t>(uint64_t{word} << (63 - l)) < 0;
}

// The weighted digit (d * c_k) * factor, factor = a_l or a_l/2 (overflow bit set).
QM_HD double weight_digit(int d, double c, double factor) {
  return (static_cast<double>(d) * c) * factor;
}

// The inverse weight with the scale 2/n and the sign (-1)^j, applied to x:
// y = ((b_l or 2*b_l) * d_k) * x.
QM_HD double unweight(double x, double b, double b2, bool overflow, double d) {
  const double iw = (overflow ? b2 : b) * d;
  return iw * x;
}

// The weighted balanced digit for the next step: ((a_l or a_l/2) * c_k) * digit, the
// digit converted to double by the caller.
QM_HD double reweight(double digit, double a, double a_half, bool overflow, double c) {
  return ((overflow ? a_half : a) * c) * digit;
}

// ---- rounding --------------------------------------------------------------------------

// Whether y is beyond any rounding: NaN, infinity, or so large (2^52 and up) that no
// fraction bit is left to show an error. A digit made from such a value is garbage that
// the next steps would carry on as a plausible residue, so the carry kernels record it as
// the largest error even on the steps where they measure nothing else.
QM_HD int unmeasurable(double y) { return fabs(y) < 4503599627370496.0 ? 0 : 1; }

// Distance of y from the nearest integer (ties to even), taken as a float; 0.5, the
// largest distance there is, when y is unmeasurable (a NaN compares false with every
// maximum it should raise).
QM_HD float round_error(double y) {
  return unmeasurable(y) ? 0.5f : fabsf(static_cast<float>(y - rint(y)));
}

// y rounded to the nearest integer, ties to even.
QM_HD int64_t round_digit(double y) { return static_cast<int64_t>(rint(y)); }

// ---- carries ---------------------------------------------------------------------------
// C is the carry type: int32_t for the 32-bit kernels, int64_t for the 64-bit ones. Sums
// that the 32-bit kernels keep in 32 bits wrap instead of being undefined.

template <typename C>
QM_HD C add_carry(C a, C b) {
  using U = std::make_unsigned_t<C>;
  return static_cast<C>(static_cast<U>(a) + static_cast<U>(b));
}

// First split of V at width W: returns the carry V >> W (arithmetic; kept in C, so the
// 32-bit kernels keep its low 32 bits) and leaves the W low bits in h.
template <typename C>
QM_HD C first_carry(int64_t V, int W, int64_t& h) {
  h = V & ((int64_t{1} << W) - 1);
  return static_cast<C>(V >> W);
}

// Second split of d = h + the left neighbour's first carry: the balanced digit in
// [-2^(W-1), 2^(W-1)) goes to digit, the rounded carry is returned.
QM_HD int64_t second_carry(int64_t d, int W, int64_t& digit) {
  const int64_t c2 = (d + (int64_t{1} << (W - 1))) >> W;
  digit = d - c2 * (int64_t{1} << W);
  return c2;
}

// ---- carries on integer-valued doubles ------------------------------------------------
// The same rounding and splits carried out in doubles, which vectorise on CPUs that have
// no vector 64-bit shifts or double-to-int64 conversions. With scale = 2^W and inv = 2^-W
// every step is exact on integers below 2^53, floor of V * 2^-W is the arithmetic shift
// (and floor(d * 2^-W + 0.5) that of d + 2^(W-1)), and no result is ever -0. A row of
// carries computed so has the values of round_digit, first_carry and second_carry when
// every first carry, the running carry into the row and the carry out of it lie below
// exact_carry_bound.

// The bound for base width qn: below 2^31 no 32-bit carry wraps and every digit fits in
// 32 bits; below 2^(51 - qn), |V| < 2^52 for either width, so V plus a carry is exact.
QM_HD double exact_carry_bound(int qn) { return ldexp(1.0, 51 - qn < 31 ? 51 - qn : 31); }

// Whether an integer-valued carry lies below the bound; NaN does not.
QM_HD int below_bound(double c, double bound) { return fabs(c) < bound ? 1 : 0; }

QM_HD double round_exact(double y) { return rint(y); }

QM_HD double first_carry_exact(double V, double scale, double inv, double& h) {
  const double c1 = floor(V * inv);
  h = V - c1 * scale;
  return c1;
}

QM_HD double second_carry_exact(double d, double scale, double inv, double& digit) {
  const double c2 = floor(d * inv + 0.5);
  digit = d - c2 * scale;
  return c2;
}

// ---- splice ------------------------------------------------------------------------

// The first two digits of a carry block with the carry from the block before: d0 is
// balanced at width W0 and its carry goes into d1, which is not balanced again.
template <typename C>
QM_HD void splice_digits(int data0, int data1, C carry, int W0, C& d0, C& d1) {
  const C sum = add_carry<C>(static_cast<C>(data0), carry);
  const int64_t c = (static_cast<int64_t>(sum) + (int64_t{1} << (W0 - 1))) >> W0;
  d0 = static_cast<C>(static_cast<int64_t>(sum) - c * (int64_t{1} << W0));
  d1 = add_carry<C>(static_cast<C>(data1), static_cast<C>(c));
}

// The weights of the block's first two digits from its signed pyramid entry wt (negative
// when the digit is big): w = |wt|, and w times inc_big or inc_small for the next digit.
QM_HD void splice_weights(double wt, double inc_big, double inc_small, int& big, double& w,
                          double& w1) {
  big = wt < 0.0;
  w = fabs(wt);
  w1 = w * (big ? inc_big : inc_small);
}

// ---- memory test -------------------------------------------------------------------

// Element t of block `from` onto block `to` of an area of n-element blocks. Offsets are
// 64-bit: an area of more than 655 blocks of 3276800 elements passes 2^31.
QM_HD void copy_element(double* area, int n, int from, int to, int64_t t) {
  area[int64_t{to} * n + t] = area[int64_t{from} * n + t];
}

// 1 when a and b differ as doubles, so a NaN never matches; else 0.
QM_HD int element_differs(double a, double b) { return a == b ? 0 : 1; }
