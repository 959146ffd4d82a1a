// The kernels on chosen inputs: the squaring kernel's special points and its composition
// with the transforms, the weighting, and the carry and splice kernels on vectors whose
// rounded values are known integers, checked against GMP; and the host's carry splits in
// doubles against the integer ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/kernel_math.h"
#include "core/kernels.h"
#include "support/device_fixture.h"

namespace {

class Kernels : public device_fixture {
 protected:
  // The tables as the device holds them.
  std::vector<double> ttp;
  std::vector<unsigned> s;

  void start(int q_, int n_, int offset) {
    device_fixture::start(q_, n_, offset);
    ttp = download(g_ttp, 64 + static_cast<size_t>(n) / 16);
    s = download(g_s, static_cast<size_t>(n) / 16);
  }

  // The carry kernel's inverse weight of digit j (with the scale and sign), from the tables.
  double inverse_weight(int j) const {
    const int k = j / 32, l = j % 32;
    const double b = ttp[2 * l + 1];
    const int over = (s[2 * k + 1] >> l) & 1u;
    return (over ? b + b : b) * ttp[65 + 2 * k];
  }
  int width(int j) const { return q / n + ((g_size1[j / 32] >> (j % 32)) & 1); }

  // Puts y_j = values_j (as the carry kernel will see them) into g_x.
  void load(const std::vector<double>& values) {
    std::vector<double> x(n);
    for (int j = 0; j < n; ++j) x[j] = values[j] / inverse_weight(j);
    upload(g_x, x);
  }
  std::vector<double> x() const { return download(g_x, static_cast<size_t>(n)); }
};

double true_weight(int q, int n, int64_t j) {
  const int64_t num = digit_start(q, n, j) * n - int64_t{q} * j;
  return std::exp2(static_cast<double>(num) / n);
}

TEST_F(Kernels, SquareSpecialPoints) {
  start(9941, 1024, 0);
  std::vector<double> in(n, 0.0);
  in[0] = 3.0;
  in[n / 2] = 3.0;
  in[n / 2 + 1] = 2.0;
  upload(g_x, in);
  square(n / (4 * 64), 64, n, g_x, g_ct);
  const std::vector<double> out = x();
  EXPECT_EQ(out[0], 9.0);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_EQ(out[n / 2], 5.0);       // u^2 - v^2
  EXPECT_EQ(out[n / 2 + 1], -12.0);  // -2uv
  for (int j = 2; j < n; ++j) {
    if (j != n / 2 && j != n / 2 + 1) {
      ASSERT_EQ(out[j], 0.0) << j;
    }
  }
}

TEST_F(Kernels, ApplyWeightsGivesTheDigitWeights) {
  start(9941, 1024, 0);
  upload(g_xint, std::vector<int>(n, 1));
  apply_weights(n / 1024, 128, g_x, g_xint, g_ttp, g_s);
  const std::vector<double> w = x();
  EXPECT_EQ(w[0], 1.0);
  for (int j = 0; j < n; ++j) {
    ASSERT_LT(w[j], 2.0) << j;
    ASSERT_NEAR(w[j], true_weight(q, n, j), 6e-16) << j;
  }
}

TEST_F(Kernels, TransformSquareTransformIsTheSignedScaledConvolution) {
  start(9941, 1024, 0);
  std::mt19937 gen(11);
  std::vector<int> d(n);
  for (int j = 0; j < n; ++j) {
    const int half = 1 << (width(j) - 1);
    d[j] = static_cast<int>(gen() % (2 * half)) - half;
  }
  upload(g_xint, d);
  apply_weights(n / 1024, 128, g_x, g_xint, g_ttp, g_s);
  const std::vector<double> a = x();
  auto* points = reinterpret_cast<cufftDoubleComplex*>(g_x);
  ASSERT_EQ(cufftExecZ2Z(g_plan, points, points, CUFFT_INVERSE), CUFFT_SUCCESS);
  square(n / (4 * 256), 256, n, g_x, g_ct);
  ASSERT_EQ(cufftExecZ2Z(g_plan, points, points, CUFFT_INVERSE), CUFFT_SUCCESS);
  const std::vector<double> out = x();
  double worst = 0, top = 0;
  for (int j = 0; j < n; ++j) {
    long double conv = 0;
    for (int i = 0; i < n; ++i) conv += static_cast<long double>(a[i]) * a[(j - i + n) % n];
    const long double want = (n / 2) * ((j & 1) ? -conv : conv);
    worst = std::max(worst, static_cast<double>(std::fabs(out[j] - want)));
    top = std::max(top, static_cast<double>(std::fabs(want)));
  }
  EXPECT_LT(worst / top, 1e-13);
}

// A carry block length, the kernels of one width, and what they leave.
struct carry_run {
  std::vector<int> before_splice, digits;
  std::vector<int> data;
  std::vector<double> x;
};

template <int T>
carry_run run_carry(int n, bool wide, float maxerr, int J, int v) {
  constexpr int L = 1 << T;
  carry_run out;
  if (wide) rcbl<T, 1, 1>(n / L, 128, g_x, g_xint, g_data, g_ttp, g_s, g_carryl, g_err, maxerr, J, v);
  else rcb<T, 1, 1>(n / L, 128, g_x, g_xint, g_data, g_ttp, g_s, g_carry, g_err, maxerr, J, v);
  out.before_splice = device_digits(n);
  out.data = download(g_data, static_cast<size_t>(2 * (n / L)));
  if (wide) splicel<1>(n / L / 32 + 1, 32, g_x, g_xint, n, L / 2, g_data, g_carryl, g_ttp1);
  else splice<1>(n / L / 32 + 1, 32, g_x, g_xint, n, L / 2, g_data, g_carry, g_ttp1);
  out.digits = device_digits(n);
  out.x = download(g_x, static_cast<size_t>(n));
  return out;
}

struct carry_case {
  const char* what;
  int q, n;
  int J;         // -1: nothing subtracted
  int v;
  int spread;    // |y| below 2^spread, 0: only the top digit set
};

TEST_F(Kernels, CarriesGiveTheValueOfTheRoundedVector) {
  const carry_case cases[] = {
      {"top digit carries into block 0", 9941, 1024, -1, 0, 0},
      {"J at the first digit of a block", 9941, 1024, 3 * 128, 8, 15},
      {"J at the end of a row", 9941, 1024, 5 * 128 + 127, 1 << 9, 15},
      {"L = 1024, J at the end of row 3", 2500009, 131072, 7 * 1024 + 3 * 128 + 127, 32, 25},
      {"L = 1024, J at the first digit of the last block", 2500009, 131072, 127 * 1024, 2, 25},
  };
  std::mt19937_64 gen(5);
  for (const carry_case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.q, c.n, 0);
    std::vector<int64_t> y(n, 0);
    if (c.spread == 0) {
      y[n - 1] = int64_t{1} << (width(n - 1) + 6);
    } else {
      for (auto& e : y) e = static_cast<int64_t>(gen() % (uint64_t{1} << c.spread)) - (int64_t{1} << (c.spread - 1));
    }
    load(std::vector<double>(y.begin(), y.end()));
    const carry_run r = c.n == 1024 ? run_carry<7>(n, false, 0.4f, c.J, c.v)
                                    : run_carry<10>(n, false, 0.4f, c.J, c.v);
    std::vector<int64_t> want_v = y;
    if (c.J >= 0) want_v[c.J] -= c.v;
    const big want = weighted_value(want_v, q);
    EXPECT_EQ(mpz_cmp(digits_value(r.digits, q), want), 0);
    if (c.spread == 0) {
      EXPECT_NE(r.digits[0], 0);  // the wrapped carry arrived
    }
    const int L = 1 << carry_block_log2(n);
    for (int b = 0; b < n / L; ++b) {
      ASSERT_EQ(r.data[2 * b], r.before_splice[b * L]) << b;
      ASSERT_EQ(r.data[2 * b + 1], r.before_splice[b * L + 1]) << b;
    }
    for (int j = 0; j < n; ++j) {
      const int64_t half = int64_t{1} << (width(j) - 1);
      ASSERT_LE(std::abs(int64_t{r.digits[j]}), half + 2) << j;
      ASSERT_NEAR(r.x[j], r.digits[j] * true_weight(q, n, j), 1e-15 * half) << j;
    }
    float err = -1;
    cudaMemcpy(&err, g_err, sizeof err, cudaMemcpyDeviceToHost);
    EXPECT_EQ(err, 0.0f);  // every error is far below 0.4
    if (HasFailure()) return;
  }
}

TEST_F(Kernels, WideCarriesHoldWhereNarrowOnesOverflow) {
  // |y| up to 2^44 with 9- and 10-bit digits: first carries of 2^34 and more.
  std::mt19937_64 gen(9);
  start(9941, 1024, 0);
  std::vector<int64_t> y(n);
  for (auto& e : y) e = static_cast<int64_t>(gen() % (uint64_t{1} << 45)) - (int64_t{1} << 44);
  const std::vector<double> yd(y.begin(), y.end());
  const big want = weighted_value(y, q);
  load(yd);
  const carry_run wide = run_carry<7>(n, true, 0.4f, -1, 0);
  EXPECT_EQ(mpz_cmp(digits_value(wide.digits, q), want), 0);
  load(yd);
  const carry_run narrow = run_carry<7>(n, false, 0.4f, -1, 0);
  EXPECT_NE(mpz_cmp(digits_value(narrow.digits, q), want), 0);
}

TEST_F(Kernels, ErrorCellRecordsOnlyAboveTheMaximum) {
  start(9941, 1024, 0);
  auto error_after = [&](std::vector<std::pair<int, double>> fractions) {
    std::vector<double> y(n, 3.0);
    for (auto [j, f] : fractions) y[j] += f;
    load(y);
    run_carry<7>(n, false, 0.3f, -1, 0);
    float err = -1;
    cudaMemcpy(&err, g_err, sizeof err, cudaMemcpyDeviceToHost);
    return err;
  };
  EXPECT_EQ(error_after({{10, 0.25}, {700, -0.3}}), 0.0f);
  EXPECT_EQ(error_after({{10, 0.25}, {300, 0.375}, {900, -0.3125}}), 0.375f);
  EXPECT_EQ(error_after({{900, 0.3125}}), 0.375f);  // the larger one stays
  EXPECT_EQ(error_after({{129, -0.4375}, {1023, 0.40625}}), 0.4375f);
}

// A broken transform must show as the largest round-off error there is, in either carry
// width: a NaN compares false with every maximum, so it would slip past the cell.
TEST_F(Kernels, NanAndInfinityRaiseTheErrorCellToOneHalf) {
  start(9941, 1024, 0);
  for (const bool wide : {false, true}) {
    for (const double bad : {NAN, INFINITY, -INFINITY}) {
      SCOPED_TRACE(std::string(wide ? "64-bit " : "32-bit ") + std::to_string(bad));
      ASSERT_EQ(cudaMemset(g_err, 0, sizeof(float)), cudaSuccess);
      std::vector<double> y(n, 3.0);
      y[700] = bad;
      load(y);
      run_carry<7>(n, wide, 0.3f, -1, 0);
      float err = -1;
      ASSERT_EQ(cudaMemcpy(&err, g_err, sizeof err, cudaMemcpyDeviceToHost), cudaSuccess);
      EXPECT_EQ(err, 0.5f);
    }
  }
}

TEST_F(Kernels, SpliceThreadsBeyondTheBlocksWriteNothing) {
  start(9941, 1024, 0);
  const int blocks = n / 128;
  const double sentinel = -12345.5;
  // Buffers twice as long as needed, so a stray write would land in the checked half.
  std::vector<double> weights(2 * n, 1.0);
  const std::vector<double> block_weights = download(g_ttp1, static_cast<size_t>(blocks));
  std::copy(block_weights.begin(), block_weights.end(), weights.begin());
  device_array<double> dx(std::vector<double>(2 * n, sentinel)), ttp1(weights);
  device_array<int> ddigits(std::vector<int>(2 * n, 77)), data(std::vector<int>(4 * n, 1)),
      carry(std::vector<int>(2 * n, 0));
  device_array<long long> carryl(std::vector<long long>(2 * n, 0));
  splice<1>(2, 64, dx.data(), ddigits.data(), n, 64, data.data(), carry.data(), ttp1.data());
  splicel<1>(2, 64, dx.data(), ddigits.data(), n, 64, data.data(), carryl.data(), ttp1.data());
  const std::vector<double> x = download(dx.data(), 2 * static_cast<size_t>(n));
  const std::vector<int> digits = download(ddigits.data(), 2 * static_cast<size_t>(n));
  for (int j = 0; j < 2 * n; ++j) {
    const bool written = j < n && j % 128 < 2;
    ASSERT_EQ(x[j] == sentinel, !written) << j;
    ASSERT_EQ(digits[j] == 77, !written) << j;
  }
}

// The device's weighting and carry kernels hold the shape of 128 threads in their code:
// launched with another block size they skip digits or overrun their shared carries
// there, with no error. The stand-in must not compute the right digits anyway.
TEST_F(Kernels, WeightingAndCarriesRunOnlyOnBlocksOf128Threads) {
  start(9941, 1024, 0);
  load(std::vector<double>(n, 3.0));
  const std::vector<double> before = x();
  for (const int threads : {64, 256}) {
    SCOPED_TRACE(threads);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    apply_weights(n / 1024, threads, g_x, g_xint, g_ttp, g_s);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    rcb<7, 1, 1>(n / 128, threads, g_x, g_xint, g_data, g_ttp, g_s, g_carry, g_err, 0.4f, -1, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    rcbl<7, 1, 1>(n / 128, threads, g_x, g_xint, g_data, g_ttp, g_s, g_carryl, g_err, 0.4f, -1, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(x(), before);
  }
  rcb<7, 1, 1>(n / 128, 128, g_x, g_xint, g_data, g_ttp, g_s, g_carry, g_err, 0.4f, -1, 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_NE(x(), before);
}

// The splits in doubles against those of the 32-bit kernels, around the bound below
// which they are claimed exact: a rounded value plus a running carry, split, and the
// second split with a left neighbour's first carry, all below the bound, give the same
// carries and digit, for either width and for base widths that make either part of the
// bound the smaller one. No result is -0.
TEST(ExactSplits, AgreeWithThe32BitSplitsBelowTheBound) {
  std::mt19937_64 rng(7);
  for (const int qn : {9, 18, 20, 21, 24}) {
    const double bound = exact_carry_bound(qn);
    const double carries[] = {0.0, bound - 1, -bound + 1};
    for (const int W : {qn, qn + 1}) {
      const double scale = std::ldexp(1.0, W), inv = std::ldexp(1.0, -W);
      std::vector<double> values = {0.0, -0.0, 1.0, -1.0, scale - 1, -scale, scale / 2,
                                    -scale / 2 - 1};
      // First carries of bound - 1 and -bound (just inside) and bound (outside).
      for (const double c : {bound - 1, -bound, bound})
        for (const double low : {0.0, 1.0, scale - 1}) values.push_back(c * scale + low);
      // Random integers of about W + 31 bits (first carries of about 31 bits).
      for (int i = 0; i < 200; ++i) {
        const int bits = W + 30 + static_cast<int>(rng() % 3);
        values.push_back(static_cast<double>(static_cast<int64_t>(rng()) >> (63 - bits)));
      }
      for (const double z : values) {
        for (const double running : carries) {
          const double V = z + running;
          double h;
          const double c1 = first_carry_exact(V, scale, inv, h);
          if (!below_bound(c1, bound)) continue;
          const int64_t Vi = static_cast<int64_t>(z) + static_cast<int32_t>(running);
          int64_t hi;
          const int32_t c1i = first_carry<int32_t>(Vi, W, hi);
          ASSERT_EQ(static_cast<double>(c1i), c1) << qn << " " << W << " " << z << " " << running;
          ASSERT_EQ(static_cast<double>(hi), h) << z << " " << running;
          ASSERT_FALSE(h == 0 && std::signbit(h)) << z;
          for (const double left : carries) {
            double digit;
            const double c2 = second_carry_exact(h + left, scale, inv, digit);
            int64_t di;
            const int64_t c2i = second_carry(hi + static_cast<int32_t>(left), W, di);
            ASSERT_EQ(static_cast<double>(c2i), c2) << z << " " << left;
            ASSERT_EQ(static_cast<double>(di), digit) << z << " " << left;
            ASSERT_FALSE(digit == 0 && std::signbit(digit)) << z << " " << left;
          }
        }
      }
    }
    EXPECT_FALSE(below_bound(NAN, bound));
    EXPECT_FALSE(below_bound(INFINITY, bound));
  }
}

}  // namespace
