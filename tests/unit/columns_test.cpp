// The host's own column transforms against FFTW's transform of the same columns, on
// random points, with and without the four-step twiddle, into another array and in place.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "core/host/columns.h"

namespace {

using cld = std::complex<long double>;

cld root(long long num, long long den) {
  const long double a = 6.283185307179586476925286766559L * num / den;
  return {cosl(a), sinl(a)};
}

// Where the real part of point c of a row lies, the points split in fours (columns.h:
// four real parts, then four imaginary ones, the columns in the order 0, 2, 1, 3) or
// interleaved; the imaginary part 4 or 1 after it.
size_t re_at(size_t c, bool split) {
  const size_t k = c % 4;
  return split ? 8 * (c / 4) + (k == 1 ? 2 : k == 2 ? 1 : k) : 2 * c;
}

// Interleaved points laid out split (rows of a multiple of four points, one after another).
std::vector<double> split_of(const std::vector<double>& x) {
  std::vector<double> y(x.size());
  for (size_t c = 0; c < x.size() / 2; ++c) {
    y[re_at(c, true)] = x[2 * c];
    y[re_at(c, true) + 4] = x[2 * c + 1];
  }
  return y;
}

// Columns 0..63 of the block at column c0 of a matrix of R rows of `width` points, read
// and written split or interleaved.
struct block_case {
  int R, width, c0;
  bool outer, in_place, in_split = false, out_split = false;
};

TEST(ColumnTransform, MatchesFftwWithinRoundOff) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "no AVX2/FMA";
  const block_case cases[] = {{16, 64, 0, false, false},  {32, 128, 64, true, true},
                              {64, 192, 128, true, false}, {64, 64, 0, false, true},
                              {128, 128, 64, true, true},  {256, 64, 0, true, false},
                              {512, 128, 64, false, false},
                              // As the step's passes use the layouts.
                              {64, 128, 64, false, false, true, false},
                              {128, 192, 128, true, false, false, true},
                              {64, 64, 0, true, true, true, true}};
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const block_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "R " << c.R << " c0 " << c.c0);
    const int R = c.R, M = c.width;
    column_plan p;
    p.R = R;
    p.stages = column_radices(R, p.radix);
    ASSERT_GT(p.stages, 0);
    std::vector<std::vector<double>> roots(p.stages);
    for (int s = 0, Ns = 1; s < p.stages; Ns *= p.radix[s], ++s) {
      for (int k = 0; k < Ns; ++k) {
        for (int r = 1; r < p.radix[s]; ++r) {
          const cld w = root(static_cast<long long>(r) * k, static_cast<long long>(Ns) * p.radix[s]);
          roots[s].push_back(static_cast<double>(w.real()));
          roots[s].push_back(static_cast<double>(w.imag()));
        }
      }
      p.roots[s] = roots[s].data();
    }
    // The four-step tables for N = R M, as the step keeps them.
    const long long N = static_cast<long long>(R) * M;
    std::vector<double> step(128 * static_cast<size_t>(R)), bases(2 * static_cast<size_t>(R));
    for (int r = 0; r < R; ++r) {
      for (int d = 0; d < 64; ++d) {
        const cld w = root(static_cast<long long>(r) * d, N);
        const int at = 4 * (d / 4) + (d % 4 == 1 ? 2 : d % 4 == 2 ? 1 : d % 4);
        step[128 * r + at] = static_cast<double>(w.real());
        step[128 * r + 64 + at] = static_cast<double>(w.imag());
      }
      const cld b = root(static_cast<long long>(r) * c.c0, N);
      bases[2 * r] = static_cast<double>(b.real());
      bases[2 * r + 1] = static_cast<double>(b.imag());
    }
    const column_twiddles tw{step.data(), bases.data(), 2};

    std::vector<double> x(2 * static_cast<size_t>(R) * M);
    for (double& v : x) v = u(gen);
    const std::vector<double> given = x;
    if (c.in_split) x = split_of(x);
    const std::vector<double> before = x;
    // In place, the points stay in the layout they came in.
    const bool out_split = c.in_place ? c.in_split : c.out_split;
    const long out_pitch = 2 * 68;
    std::vector<double> out(static_cast<size_t>(out_pitch) * R);
    std::vector<double> scratch(static_cast<size_t>(column_scratch(R)) + 8);
    double* aligned = reinterpret_cast<double*>((reinterpret_cast<uintptr_t>(scratch.data()) + 63) / 64 * 64);
    double* to = c.in_place ? x.data() + 2 * c.c0 : out.data();
    const long to_pitch = c.in_place ? 2L * M : out_pitch;
    transform_columns(p, x.data() + 2 * c.c0, 2L * M, c.in_split, to, to_pitch, out_split, aligned,
                      c.outer ? &tw : nullptr);

    // FFTW's transform of the same 64 columns, sign +1.
    std::vector<fftw_complex> ref(static_cast<size_t>(R) * 64);
    fftw_plan plan = fftw_plan_many_dft(1, &R, 64, ref.data(), nullptr, 64, 1, ref.data(), nullptr, 64, 1,
                                        FFTW_BACKWARD, FFTW_ESTIMATE);
    for (int r = 0; r < R; ++r) {
      for (int d = 0; d < 64; ++d) {
        ref[64 * r + d][0] = given[2 * (static_cast<size_t>(r) * M + c.c0 + d)];
        ref[64 * r + d][1] = given[2 * (static_cast<size_t>(r) * M + c.c0 + d) + 1];
      }
    }
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    // Random points of modulus about 1 give outputs of about sqrt(R); round-off grows as
    // log R, so 1e-15 of sqrt(R) leaves room for it and none for a wrong root.
    double worst = 0.0;
    for (int r = 0; r < R; ++r) {
      for (int d = 0; d < 64; ++d) {
        cld want(ref[64 * r + d][0], ref[64 * r + d][1]);
        if (c.outer) want *= root(static_cast<long long>(r) * (c.c0 + d), N);
        const double* got = to + r * to_pitch + re_at(d, out_split);
        worst = std::max(worst, static_cast<double>(std::abs(cld(got[0], got[out_split ? 4 : 1]) - want)));
      }
    }
    EXPECT_LT(worst, 1e-15 * std::sqrt(static_cast<double>(R))) << worst;
    // In place, the other columns stay as they were.
    if (c.in_place) {
      for (size_t i = 0; i < x.size(); ++i) {
        const size_t col = (i / 2) % static_cast<size_t>(M);
        if (col < static_cast<size_t>(c.c0) || col >= static_cast<size_t>(c.c0) + 64) {
          ASSERT_EQ(x[i], before[i]) << i;
        }
      }
    }
  }
}

}  // namespace

// The own row transform against FFTW's of the same row, plain and with the four-step
// twiddle of row r of a length of `rows` rows, its points split or interleaved.
struct row_case {
  int M, rows, r;
  bool split = false;
};

TEST(RowTransform, MatchesFftwWithinRoundOff) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) GTEST_SKIP() << "no AVX2/FMA";
  const row_case cases[] = {{4096, 1, 0},      {8192, 64, 0},       {8192, 128, 93},
                            {16384, 256, 255}, {32768, 8, 3},       {4096, 1, 0, true},
                            {8192, 128, 93, true}};
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const row_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "M " << c.M << " r " << c.r);
    const int M = c.M;
    row_plan p;
    ASSERT_TRUE(row_factors(M, &p.A, &p.B));
    p.M = M;
    std::vector<std::vector<double>> roots;
    for (column_plan* cp : {&p.first, &p.second}) {
      cp->R = cp == &p.first ? p.A : p.B;
      cp->stages = column_radices(cp->R, cp->radix);
      ASSERT_GT(cp->stages, 0);
      for (int s = 0, Ns = 1; s < cp->stages; Ns *= cp->radix[s], ++s) {
        roots.emplace_back();
        for (int k = 0; k < Ns; ++k) {
          for (int r = 1; r < cp->radix[s]; ++r) {
            const cld w = root(static_cast<long long>(r) * k, static_cast<long long>(Ns) * cp->radix[s]);
            roots.back().push_back(static_cast<double>(w.real()));
            roots.back().push_back(static_cast<double>(w.imag()));
          }
        }
      }
    }
    for (int s = 0, i = 0; s < p.first.stages + p.second.stages; ++s, ++i) {
      column_plan& cp = s < p.first.stages ? p.first : p.second;
      cp.roots[s < p.first.stages ? s : s - p.first.stages] = roots[i].data();
    }
    auto shuffled = [](int d) { return 4 * (d % 64 / 4) + (d % 4 == 1 ? 2 : d % 4 == 2 ? 1 : d % 4); };
    std::vector<double> inner(2 * static_cast<size_t>(M));
    for (int k2 = 0; k2 < p.A; ++k2) {
      for (int c1 = 0; c1 < p.B; ++c1) {
        const cld w = root(static_cast<long long>(k2) * c1, M);
        double* block = &inner[2 * static_cast<size_t>(k2) * p.B + 128 * (c1 / 64)];
        block[shuffled(c1)] = static_cast<double>(w.real());
        block[64 + shuffled(c1)] = static_cast<double>(w.imag());
      }
    }
    p.inner = inner.data();
    // Row r's tables of the four-step twiddle for N = rows M.
    const long long N = static_cast<long long>(c.rows) * M;
    std::vector<double> step(128), bases(2 * static_cast<size_t>(M / 64));
    for (int d = 0; d < 64; ++d) {
      const cld w = root(static_cast<long long>(c.r) * d, N);
      step[shuffled(d)] = static_cast<double>(w.real());
      step[64 + shuffled(d)] = static_cast<double>(w.imag());
    }
    for (int b = 0; b < M / 64; ++b) {
      const cld w = root(static_cast<long long>(c.r) * 64 * b, N);
      bases[2 * b] = static_cast<double>(w.real());
      bases[2 * b + 1] = static_cast<double>(w.imag());
    }
    const column_twiddles tw{step.data(), bases.data(), 0, 0};

    std::vector<double> x(2 * static_cast<size_t>(M)), out(2 * static_cast<size_t>(M));
    for (double& v : x) v = u(gen);
    const std::vector<double> given = x;
    if (c.split) x = split_of(x);
    const std::vector<double> before = x;
    std::vector<double> scratch(static_cast<size_t>(row_scratch(p)) + 8);
    double* aligned = reinterpret_cast<double*>((reinterpret_cast<uintptr_t>(scratch.data()) + 63) / 64 * 64);
    transform_row(p, x.data(), out.data(), aligned, c.r ? &tw : nullptr, c.split);
    EXPECT_EQ(x, before);

    std::vector<fftw_complex> ref(static_cast<size_t>(M));
    fftw_plan plan = fftw_plan_dft_1d(M, ref.data(), ref.data(), FFTW_BACKWARD, FFTW_ESTIMATE);
    for (int k = 0; k < M; ++k) {
      ref[k][0] = given[2 * k];
      ref[k][1] = given[2 * k + 1];
    }
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    double worst = 0.0;
    for (int k = 0; k < M; ++k) {
      cld want(ref[k][0], ref[k][1]);
      if (c.r) want *= root(static_cast<long long>(c.r) * k, N);
      const double* got = &out[re_at(k, c.split)];
      worst = std::max(worst, static_cast<double>(std::abs(cld(got[0], got[c.split ? 4 : 1]) - want)));
    }
    EXPECT_LT(worst, 2e-15 * std::sqrt(static_cast<double>(M))) << worst;
  }
}
