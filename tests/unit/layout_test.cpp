// The digit layout and its tables: invariants over every length of the built-in table,
// the placement of the start value, and the set-up from fresh and resumed records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/fft_lengths.h"
#include "core/kernels.h"
#include "support/device_fixture.h"
#include "device/device.h"
#include "device/device_files.h"
#include "run/pass_setup.h"
#include "support/run.h"

namespace {

// Runs the body in a fresh directory, with a device record the thread rules accept.
class Layout : public device_fixture {
 protected:
  temp_dir dir;
  char cwd_[4096] = {};

  void SetUp() override {
    device_fixture::SetUp();
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::strcpy(g_dev.name, "Layout GPU");
    g_dev.maxThreadsPerBlock = 1024;
    g_dev.maxGridSize[0] = 2147483647;
    g_th = -1;
    g_fftlen = 0;
    g_fft_count = 0;
    g_lbi = 0;
    g_ubi = 256;
  }
  void TearDown() override {
    device_fixture::TearDown();
    g_fft_count = 0;
    ASSERT_EQ(chdir(cwd_), 0);
  }
};

bool is_big(int q, int n, int64_t j) {
  return digit_start(q, n, j + 1) - digit_start(q, n, j) == q / n + 1;
}

// 2^(ceil(q*j/n) - q*j/n), from the exact fraction.
double true_weight(int q, int n, int64_t j) {
  const int64_t num = digit_start(q, n, j) * n - int64_t{q} * j;  // in [0, n)
  return std::exp2(static_cast<double>(num) / n);
}

// Checks the invariants of the tables for (q, n); samples the digit groups of long
// lengths (every group up to 64K digits).
void check_weights(int q, int n) {
  SCOPED_TRACE("q " + std::to_string(q) + " n " + std::to_string(n));
  qm_tables t;
  build_weights(q, n, t);
  const int groups = n / 32;
  const int r = q % n;
  ASSERT_EQ(t.qn, q / n);

  // Widths add up to q: exactly r big digits.
  int64_t bigs = 0;
  for (int k = 0; k < groups; ++k) bigs += std::popcount(t.s[2 * k]);
  EXPECT_EQ(bigs, r);

  // Digit 0: big, weight exactly 1, no overflow.
  EXPECT_EQ(t.s[0] & 1u, 1u);
  EXPECT_EQ(t.s[1] & 1u, 0u);
  EXPECT_EQ(t.ttp[0], 1.0);
  EXPECT_EQ(t.ttp[64], 1.0);

  std::vector<int> sample;
  const int step = groups <= 2048 ? 1 : groups / 1024;
  for (int k = 0; k < groups; k += step) sample.push_back(k);
  sample.push_back(groups - 1);
  int bad = 0;
  for (const int k : sample) {
    if (bad >= 5) break;
    for (int i = 0; i < 32; ++i) {
      const int64_t j = int64_t{32} * k + i;
      const bool over = (t.s[2 * k + 1] >> i) & 1u;
      const bool big = (t.s[2 * k] >> i) & 1u;
      double w = t.ttp[64 + 2 * k] * t.ttp[2 * i];
      if (over) w /= 2;
      const double want = true_weight(q, n, j);
      if (big != is_big(q, n, j) || !(w < 2.0) || std::fabs(w - want) > 8e-16 * want) {
        ADD_FAILURE() << "digit " << j << " big " << big << " weight " << w << " want " << want;
        ++bad;
      }
      // The first and the last bit of the digit.
      const int64_t first = digit_start(q, n, j), last = digit_start(q, n, j + 1) - 1;
      for (const int64_t c : {first, last}) {
        int J, s;
        bit_position(q, n, static_cast<int>(c), &J, &s);
        if (J != j || s != c - first) {
          ADD_FAILURE() << "bit " << c << " at digit " << J << " bit " << s << ", digit " << j;
          ++bad;
        }
      }
    }
  }

  // The pyramid level of the carry blocks: signed weights of digits t*L.
  const int L = 1 << carry_block_log2(n);
  ASSERT_EQ(t.ttp1, n / 32 - 2 * (n / L));
  for (int b = 0; b < n / L && bad < 5; ++b) {
    const int64_t j = int64_t{b} * L;
    const double e = t.ttp2[t.ttp1 + b];
    if (std::fabs(e) != t.ttp[64 + 2 * (j / 32)] || (e < 0) != is_big(q, n, j)) {
      ADD_FAILURE() << "block " << b << " entry " << e;
      ++bad;
    }
  }

  // The steps from one weight to the next.
  const double up_big = true_weight(q, n, 0) * t.ttpinc[0];
  EXPECT_NEAR(up_big, true_weight(q, n, 1), 1e-15);
  const int64_t small = [&] {
    for (int64_t j = 0;; ++j)
      if (!is_big(q, n, j)) return j;
  }();
  EXPECT_NEAR(true_weight(q, n, small) * t.ttpinc[1], true_weight(q, n, small + 1), 1e-15);
}

// The smallest and the largest prime exponent near the bounds of length n, from the
// inverse of the bounds (either may fall just outside them).
std::pair<int, int> extreme_exponents(int n) {
  const double top = std::pow(n / 0.03660438358725813, 1 / 1.0221799779697);
  const double bottom = std::pow(n / 0.2707389861694727, 1 / 0.929905288591965);
  big p;
  mpz_set_d(p, std::floor(top));
  while (!mpz_probab_prime_p(p, 20)) mpz_sub_ui(p, p, 1);
  const int q_top = static_cast<int>(mpz_get_ui(p));
  mpz_set_d(p, std::ceil(bottom));
  mpz_nextprime(p, p);
  return {static_cast<int>(mpz_get_ui(p)), q_top};
}

// For every built-in length in [lo, hi]: the tables of the smallest and the largest
// exponent the length bounds give it.
void check_lengths(int lo, int hi) {
  const int count = init_device_ffts(0);
  ASSERT_GE(count, 162);
  g_fft_count = count;
  for (int i = 0; i < count; ++i) {
    const int n = g_ffts[i];
    if (n == 0 || n < lo || n > hi) continue;
    const auto [q_bottom, q_top] = extreme_exponents(n);
    int checked = 0;
    for (const int q : {q_bottom, q_top}) {
      int request = n;
      testing::internal::CaptureStdout();
      const int chosen = choose_fft_length(q, &request);
      testing::internal::GetCapturedStdout();
      if (chosen != n) continue;  // not admissible at the very edge of the bounds
      check_weights(q, n);
      ++checked;
      if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(checked, 0) << "no exponent admitted for " << n;
  }
}

constexpr int eight_m = 8 << 20;

TEST_F(Layout, TablesHoldForEveryBuiltInLengthUpTo8M) { check_lengths(0, eight_m); }

TEST_F(Layout, SlowTablesHoldForEveryBuiltInLengthAbove8M) {
  check_lengths(eight_m + 1, 1 << 30);
}

TEST_F(Layout, CosinesAreAccurateOverTheWholeQuarter) {
  for (const int n : {1024, 10240, 4718592}) {
    std::vector<double> ct;
    build_cosines(n, ct);
    for (int i = 1; i < n / 4; i += std::max(1, n / 8192)) {
      const long double x = 2.0L * 3.14159265358979323846264338327950288L * i / n;
      ASSERT_NEAR(ct[i], 0.5L * cosl(x), 1.2e-16) << n << " " << i;
    }
  }
}

TEST_F(Layout, WriteGpuDataUploadsTheTables) {
  for (const auto& [qq, nn] : {std::pair{9941, 1024}, std::pair{1257787, 65536}}) {
    start(qq, nn, 0);
    qm_tables t;
    build_tables(q, n, t);
    auto same = [](const auto* dev, const auto& host) {
      const auto got = download(dev, host.size());
      return std::memcmp(got.data(), host.data(), sizeof host[0] * host.size()) == 0;
    };
    EXPECT_TRUE(same(g_ct + 1, std::vector<double>(t.ct.begin() + 1, t.ct.end())));
    EXPECT_TRUE(same(g_ttp, t.ttp));
    EXPECT_TRUE(same(g_s, t.s));
    EXPECT_TRUE(same(g_ttp2, t.ttp2));
    EXPECT_EQ(g_ttp1, g_ttp2 + t.ttp1);
    for (int k = 0; k < n / 32; ++k) ASSERT_EQ(g_size1[k], t.s[2 * k]) << k;
    EXPECT_EQ(g_ttpinc[0], t.ttpinc[0]);
    EXPECT_EQ(g_ttpinc[1], t.ttpinc[1]);
    EXPECT_EQ(g_qn[0], q / n);
    float err = -1;
    cudaMemcpy(&err, g_err, sizeof err, cudaMemcpyDeviceToHost);
    EXPECT_EQ(err, 0.0f);
  }
}

// Every bit c of q at length n: digit j starts at bit ceil(q*j/n), walked digit by digit
// with the remainder of q*j/n kept exactly, apart from how bit_position computes it.
// Returns the number of wrong positions.
int64_t wrong_bit_positions(int q, int n) {
  int64_t wrong = 0;
  const int chunks = 64;
#pragma omp parallel for reduction(+ : wrong) schedule(dynamic)
  for (int part = 0; part < chunks; ++part) {
    const int64_t j0 = int64_t{n} / chunks * part, j1 = int64_t{n} / chunks * (part + 1);
    int64_t quotient = int64_t{q} * j0 / n, rest = int64_t{q} * j0 % n;
    int64_t start = quotient + (rest != 0);
    for (int64_t j = j0; j < j1; ++j) {
      quotient += q / n;
      rest += q % n;
      if (rest >= n) rest -= n, ++quotient;
      const int64_t next = quotient + (rest != 0);
      for (int64_t c = start; c < next; ++c) {
        int J, s;
        bit_position(q, n, static_cast<int>(c), &J, &s);
        wrong += (J != j || s != c - start) ? 1 : 0;
      }
      start = next;
    }
  }
  return wrong;
}

TEST_F(Layout, BitPositionsAreExact) {
  for (const auto& [qq, nn] : {std::pair{9941, 1024}, std::pair{216091, 16384}})
    EXPECT_EQ(wrong_bit_positions(qq, nn), 0) << qq;
}

// The longest lengths, where positions computed in doubles went wrong: every bit of the
// extreme exponents of 32M and 64M.
TEST_F(Layout, SlowBitPositionsAreExactAtTheLongestLengths) {
  for (const int nn : {32 << 20, 64 << 20}) {
    const auto [bottom, top] = extreme_exponents(nn);
    for (const int qq : {bottom, top}) EXPECT_EQ(wrong_bit_positions(qq, nn), 0) << qq << " " << nn;
  }
}

TEST_F(Layout, StartValueIsOneBitAtTheShiftedPlace) {
  const int qq = 9941, nn = 1024, W = (qq + 31) / 32;
  // c = offset + 2 at the last bit of a digit, and wrapping past q - 1.
  const int last_bit_of_5 = static_cast<int>(digit_start(qq, nn, 6)) - 1 - 2;
  for (const int offset : {qq - 1, qq - 2, last_bit_of_5, 0}) {
    std::vector<int> x(nn, 7);
    std::vector<unsigned> record(W + 10, 0xAAAAAAAAu);
    place_start_value(x.data(), record.data(), qq, nn, offset);
    EXPECT_EQ(nn - std::count(x.begin(), x.end(), 0), 1) << offset;
    const big want = rotate_left(big(4), qq, offset);
    EXPECT_EQ(mpz_cmp(digits_value(x, qq), want), 0) << offset;
    big packed;
    mpz_import(packed, W, -1, sizeof(unsigned), 0, 0, record.data());
    EXPECT_EQ(mpz_cmp(packed, want), 0) << offset;
    EXPECT_EQ(record[W], unsigned(qq));
    EXPECT_EQ(record[W + 1], unsigned(nn));
    EXPECT_EQ(record[W + 2], 0xAAAAAAAAu);
  }
}

// A record as the checkpoint files hold it: packed residue, q, n, next iteration, offset,
// times and iteration adjustment.
std::vector<unsigned> make_record(int q, const mpz_t value, int n, int j, int offset) {
  const int W = (q + 31) / 32;
  std::vector<unsigned> rec(W + 10, 0u);
  size_t words = 0;
  mpz_export(rec.data(), &words, -1, sizeof(unsigned), 0, 0, value);
  rec[W] = unsigned(q);
  rec[W + 1] = unsigned(n);
  rec[W + 2] = unsigned(j);
  rec[W + 3] = unsigned(offset);
  rec[W + 4] = 1000;
  rec[W + 5] = 10;
  rec[W + 6] = 3;
  return rec;
}

TEST_F(Layout, InitLucasStartsAFreshTest) {
  const int qq = 9941, W = (qq + 31) / 32;
  const big zero;
  std::vector<unsigned> rec = make_record(qq, zero, 0, 1, -1);
  int nn = 0, j = 0, offset = 0;
  uint64_t total = 0, adj = 0;
  unsigned iadj = 0;
  testing::internal::CaptureStdout();
  int* x = init_lucas(rec.data(), qq, &nn, &j, &offset, &total, &adj, &iadj);
  testing::internal::GetCapturedStdout();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(nn, 1024);
  EXPECT_EQ(j, 1);
  ASSERT_GE(offset, 0);
  ASSERT_LT(offset, qq);
  EXPECT_EQ(total, 1000u * 32768);
  EXPECT_EQ(adj, total);  // the length changed from none to 1K
  EXPECT_EQ(iadj, 3u);    // j = 1: kept
  const big want = rotate_left(big(4), qq, offset);
  EXPECT_EQ(mpz_cmp(digits_value(std::span<const int>(x, nn), qq), want), 0);
  EXPECT_EQ(mpz_cmp(digits_value(device_digits(nn), qq), want), 0);
  EXPECT_EQ(rec[W + 1], 1024u);
  close_lucas(x);
}

// Two fresh tests started at once (a double check right after a short test, two
// instances) do not share an offset, and so not their arithmetic.
TEST(PickOffset, TestsStartedAtOnceGetOffsetsOfTheirOwn) {
  const int q = 2147483647;  // above RAND_MAX: the offset is rand()'s value itself
  const int first = pick_offset(q), second = pick_offset(q);
  EXPECT_NE(first, second);
  EXPECT_GE(std::min(first, second), 0);
}

// Only 0xFFFFFFFF marks a fresh record: a resumed residue with any other offset word is
// never replaced by the start value.
TEST_F(Layout, InitLucasPlacesTheStartValueOnlyForTheFreshMark) {
  const int qq = 9941;
  const big value(123456789);
  std::vector<unsigned> rec = make_record(qq, value, 1024, 500, -2);
  int nn = 0, j = 0, offset = 0;
  testing::internal::CaptureStdout();
  int* x = init_lucas(rec.data(), qq, &nn, &j, &offset, nullptr, nullptr, nullptr);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(offset, -2);
  EXPECT_EQ(mpz_cmp(digits_value(device_digits(nn), qq), value), 0);
  close_lucas(x);
}

TEST_F(Layout, InitLucasResumesAtANewLength) {
  // Stored at 2K; 9941 admits only 1K now, so the residue is unpacked at 1K.
  const int qq = 9941, W = (qq + 31) / 32;
  big value;
  gmp_randstate_t rs;
  gmp_randinit_default(rs);
  mpz_urandomb(value, rs, qq - 1);
  gmp_randclear(rs);
  std::vector<unsigned> rec = make_record(qq, value, 2048, 500, 321);
  int nn = 0, j = 0, offset = 0;
  uint64_t total = 0, adj = 0;
  unsigned iadj = 0;
  testing::internal::CaptureStdout();
  int* x = init_lucas(rec.data(), qq, &nn, &j, &offset, &total, &adj, &iadj);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(nn, 1024);
  EXPECT_EQ(j, 500);
  EXPECT_EQ(offset, 321);
  EXPECT_EQ(adj, total);
  EXPECT_EQ(iadj, 500u);
  EXPECT_EQ(rec[W + 1], 1024u);
  EXPECT_EQ(mpz_cmp(digits_value(device_digits(nn), qq), value), 0);
  // The weighted vector is the digits times their weights.
  const std::vector<double> weighted = download(g_x, static_cast<size_t>(nn));
  for (int i = 0; i < nn; i += 37)
    EXPECT_NEAR(weighted[i], x[i] * true_weight(qq, nn, i), 1e-12 * std::abs(x[i]) + 1e-300) << i;
  close_lucas(x);
}

}  // namespace
