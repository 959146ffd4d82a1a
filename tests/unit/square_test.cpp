// The squaring step against GMP's exact Lucas-Lehmer sequence, its flags and read-back,
// and answers that must not depend on thread counts or carry width.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/host/fused_square.h"
#include "core/square.h"
#include "support/device_fixture.h"

namespace {

class Square : public device_fixture {
 protected:
  void TearDown() override {
    g_host_transform = -1;
    device_fixture::TearDown();
  }

  // Runs `steps` squarings with flags 1 from the start value at `offset`, checking the
  // digits after each against (s_k * 2^offset_k) mod 2^q - 1. Returns the final digits.
  std::vector<int> run_checked(int q_, int n_, int offset, int steps) {
    start(q_, n_, offset);
    const big m = mersenne(q);
    big s(4);
    float maxerr = 0.0f;
    for (int k = 1; k <= steps; ++k) {
      const float e = lucas_square(q, n, k, q - 2, &offset, &maxerr, QM_SQ_FULL);
      ll_step(s, q, m);
      const std::vector<int> d = device_digits(n);
      const big want = rotate_left(s, q, offset);
      EXPECT_EQ(mpz_cmp(digits_value(d, q), want), 0) << "q " << q << " step " << k;
      EXPECT_GE(e, 0.0f);
      EXPECT_LT(e, 0.2f) << "q " << q << " step " << k;
      if (HasFailure()) break;
    }
    return device_digits(n);
  }

  // The digits after `steps` squarings with flags 1 from a fixed start.
  std::vector<int> run_plain(int q_, int n_, int offset, int steps) {
    start(q_, n_, offset);
    float maxerr = 0.0f;
    for (int k = 1; k <= steps; ++k) lucas_square(q, n, k, q - 2, &offset, &maxerr, QM_SQ_FULL);
    return device_digits(n);
  }
};

struct gmp_case {
  int q, n, steps;
};

TEST_F(Square, MatchesGmpForFortySteps) {
  // L = 128, 256, 256 (n just above the 10239 boundary), then L = 512 and L = 1024; on
  // the reference transform and on the four-step one at every length.
  const gmp_case cases[] = {
      {9941, 1024, 40}, {190027, 10240, 40}, {216091, 16384, 40},
      {1257787, 65536, 4}, {2500009, 131072, 3},
  };
  for (const int transform : {0, 2}) {
    g_host_transform = transform;
    std::srand(7);
    for (const gmp_case& c : cases) {
      run_checked(c.q, c.n, std::rand() % c.q, c.steps);
      if (HasFailure()) return;
    }
  }
}

TEST_F(Square, OffsetsAtTheEnds) {
  // Offset 0 stays 0 (the 2 at bit 1 of digit 0); offset q - 1 becomes q - 2 and the 2
  // lands on the top bit of the number.
  for (const int offset : {0, 9941 - 1, 9941 - 2}) {
    run_checked(9941, 1024, offset, 12);
    if (HasFailure()) return;
  }
  int offset = 9941 - 1;
  start(9941, 1024, offset);
  float maxerr = 0.0f;
  lucas_square(q, n, 1, q - 2, &offset, &maxerr, QM_SQ_FULL);
  EXPECT_EQ(offset, q - 2);
  offset = 0;
  lucas_square(q, n, 2, q - 2, &offset, &maxerr, QM_SQ_FULL);
  EXPECT_EQ(offset, 0);
}

TEST_F(Square, FullTestOfAKnownPrimeEndsAtZero) {
  for (const int transform : {0, 2}) {
    g_host_transform = transform;
    const int qq = 9941;
    int offset = 4321;
    start(qq, 1024, offset);
    float maxerr = 0.0f;
    for (int k = 1; k < q - 2; ++k) lucas_square(q, n, k, q - 2, &offset, &maxerr, 0);
    const float e = lucas_square(q, n, q - 2, q - 2, &offset, &maxerr, QM_SQ_FULL);
    EXPECT_LT(e, 0.2f);
    const big got = digits_value(device_digits(n), q);
    const big want = rotate_left(ll_term(q, q - 2), q, offset);
    EXPECT_EQ(mpz_cmp(got, want), 0) << q << " transform " << transform;
    EXPECT_EQ(mpz_sgn(got.v), 0);
  }
}

TEST_F(Square, ThreadCountsNeverChangeTheDigits) {
  // Every square and splice thread count the thread rules admit at 16K (64 carry blocks).
  g_thr[0] = 256;
  g_thr[1] = 128;
  const std::vector<int> want = run_plain(216091, 16384, 1234, 40);
  for (int t0 = 32; t0 <= 1024; t0 *= 2) {
    for (int t1 = 32; t1 <= 1024; t1 *= 2) {
      g_thr[0] = t0;
      g_thr[1] = t1;
      EXPECT_EQ(run_plain(216091, 16384, 1234, 40), want) << t0 << " " << t1;
    }
  }
}

TEST_F(Square, WideCarriesAgreeOnOrdinaryResidues) {
  for (const gmp_case& c : {gmp_case{216091, 16384, 40}, gmp_case{1257787, 65536, 4}}) {
    g_bc = 0;
    const std::vector<int> narrow = run_plain(c.q, c.n, 999, c.steps);
    g_bc = 1;
    EXPECT_EQ(run_plain(c.q, c.n, 999, c.steps), narrow) << c.q;
  }
}

TEST_F(Square, ReadBackFollowsTheFlags) {
  start(216091, 16384, 77);
  int offset = 77;
  float maxerr = 0.0f;
  for (int k = 1; k <= 30; ++k) lucas_square(q, n, k, q - 2, &offset, &maxerr, 0);
  // Flags 0 at a multiple of g_ei: measured on the device, but not read back.
  EXPECT_EQ(lucas_square(q, n, 100, q - 2, &offset, &maxerr, 0), 0.0f);
  EXPECT_EQ(maxerr, 0.0f);
  // Flags 2 elsewhere returns what the device already holds.
  const float held = lucas_square(q, n, 101, q - 2, &offset, &maxerr, QM_SQ_READ);
  EXPECT_GT(held, 0.0f);
  EXPECT_EQ(maxerr, held);
  // With the maximum in force above every error, nothing new is recorded.
  reset_err(&maxerr, 0.0f);
  EXPECT_EQ(maxerr, 0.0f);
  maxerr = 0.45f;
  EXPECT_EQ(lucas_square(q, n, 102, q - 2, &offset, &maxerr, QM_SQ_FULL), 0.0f);
  EXPECT_EQ(maxerr, 0.45f);
  // reset_err scales the running maximum.
  reset_err(&maxerr, 0.5f);
  EXPECT_EQ(maxerr, 0.225f);
}

TEST_F(Square, PoliteWaitAndFlagsZeroReturnZero) {
  start(9941, 1024, 5);
  int offset = 5;
  float maxerr = 0.0f;
  g_pf = 1;
  g_po = 3;
  for (int k = 1; k <= 6; ++k) EXPECT_EQ(lucas_square(q, n, k, q - 2, &offset, &maxerr, 0), 0.0f);
  // An interval of 0 does not divide by zero.
  g_ei = 0;
  g_po = 0;
  EXPECT_EQ(lucas_square(q, n, 7, q - 2, &offset, &maxerr, 0), 0.0f);
}

struct fault_case {
  const char* fault;
  int flags;
  const char* message;
  int transform;
};

TEST(SquareFault, DeviceFaultReturnsMinusOneAndKeepsTheMaximum) {
  // The fault is injected in a fresh child process only (the host runtime reads QM_FAULT
  // once); the parent removes it again before it touches the runtime.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fault_case cases[] = {
      {"copy=1", QM_SQ_FULL, "square\\.cpp\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error 719: unspecified launch failure\\.", 0},
      {"sync=1", 0, "square\\.cpp\\([0-9]+\\) : cudaDeviceSynchronize\\(\\) Runtime API error 719: unspecified launch failure\\.", 0},
      // A refused launch of the four-step transform ends the step as a failed transform.
      {"launch=2", 0, "square\\.cpp\\([0-9]+\\) : cufftSafeCall\\(\\) CUFFT error 6: CUFFT_EXEC_FAILED", 2},
      {"copy=1", QM_SQ_FULL, "square\\.cpp\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error 719: unspecified launch failure\\.", 2},
  };
  for (const fault_case& c : cases) {
    setenv("QM_FAULT", c.fault, 1);
    EXPECT_EXIT(
        {
          step_defaults();
          g_host_transform = c.transform;
          g_pf = 1;
          alloc_gpu_mem(1024);
          write_gpu_data(9941, 1024);
          std::vector<int> x(1024);
          int offset = 3;
          place_start_value(x.data(), nullptr, 9941, 1024, offset);
          init_x(x.data(), nullptr, 9941, 1024, &offset);
          float maxerr = 0.125f;
          const float r = lucas_square(9941, 1024, 1, 9939, &offset, &maxerr, c.flags);
          std::exit(r == -1.0f && maxerr == 0.125f ? 0 : 1);
        },
        testing::ExitedWithCode(0), c.message);
    unsetenv("QM_FAULT");
  }
}

}  // namespace
