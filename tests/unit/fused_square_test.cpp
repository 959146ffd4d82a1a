// The host's four-step squaring step against the reference transform (the stand-in's
// whole-length FFTW plan with the square and carry kernels), on full-size residues.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/host/fused_square.h"
#include "core/square.h"
#include "support/device_fixture.h"

namespace {

struct length_case {
  int q, n;
};

struct step_record {
  std::vector<int> digits, data;
  std::vector<long long> carries;
  std::vector<double> x;
  float err = 0.0f;
};

class FusedSquare : public device_fixture {
 protected:
  void TearDown() override {
    g_host_transform = -1;
    device_fixture::TearDown();
  }

  // Random balanced digits of full size for (q, n) at a fixed offset.
  void start_random(int q_, int n_, unsigned seed) {
    start(q_, n_, 0);
    host = random_digits(q, n, seed);
    int offset = 0;
    init_x(host.data(), nullptr, q, n, &offset);
  }

  // One squaring with flags 1 on `transform` from the digits `from`.
  step_record step(int transform, const std::vector<int>& from, int j) {
    g_host_transform = transform;
    int offset = 1234 % q;
    init_x(const_cast<int*>(from.data()), nullptr, q, n, &offset);
    float maxerr = 0.0f;
    step_record r;
    r.err = lucas_square(q, n, j, q - 2, &offset, &maxerr, QM_SQ_FULL);
    r.digits = device_digits(n);
    r.data = download(g_data, static_cast<size_t>(n / 64));
    if (g_bc) {
      r.carries = download(g_carryl, static_cast<size_t>(n / 128));
    } else {
      for (const int c : download(g_carry, static_cast<size_t>(n / 128))) r.carries.push_back(c);
    }
    r.x = download(g_x, static_cast<size_t>(n));
    return r;
  }

  void expect_reference_steps(std::span<const length_case> cases);
};

// Each case's reference and four-step steps from the same digits, both carry widths, a few
// steps each, each step started from the reference's digits.
void FusedSquare::expect_reference_steps(std::span<const length_case> cases) {
  for (const length_case& c : cases) {
    g_host_transform = 2;
    ASSERT_TRUE(fused_length(c.n)) << c.n;
    for (const int wide : {0, 1}) {
      g_bc = wide;
      start_random(c.q, c.n, static_cast<unsigned>(c.n + wide));
      std::vector<int> digits = host;
      for (int j = 1; j <= 2; ++j) {
        const step_record want = step(0, digits, j);
        const step_record got = step(2, digits, j);
        EXPECT_EQ(got.digits, want.digits) << c.n << " wide " << wide << " step " << j;
        EXPECT_EQ(got.data, want.data) << c.n;
        EXPECT_EQ(got.carries, want.carries) << c.n;
        // The same digits with the same weights: the same doubles, splice included.
        EXPECT_EQ(got.x, want.x) << c.n;
        EXPECT_GT(got.err, 0.01f);
        // One step's largest error moves in steps of 1/64 to 1/32 at these lengths (0.172
        // to 0.219 at 256K on either column transform): two steps of room; the benchmark
        // compares the transforms' errors over many steps.
        EXPECT_LT(got.err, want.err * 1.25f + 0.0625f) << c.n;
        if (HasFailure()) return;
        digits = want.digits;
      }
    }
  }
}

TEST_F(FusedSquare, DigitsCarriesAndWeightsEqualTheReference) {
  // Rows of 8192 points in 4 rows (64K) and in 5 (an odd row count, 80K), and rows of
  // 10752 points in 56 (1176K), whose columns FFTW transforms straight from g_x and whose
  // rows FFTW's row plan takes (the own row transform only powers of two); 16, 64,
  // 128 and 256 rows (256K, 1024K, 2048K, 4096K), whose columns the own column transforms
  // take where the CPU has them (else FFTW, from copies beyond 64 rows).
  const length_case cases[] = {{1257787, 65536},   {1500007, 81920},   {21000037, 1204224},
                               {5084641, 262144},  {19735943, 1048576}, {38000009, 2097152},
                               {76604461, 4194304}};
  expect_reference_steps(cases);
}

// A length's shape follows the thread count (balanced shapes on many threads). These tests
// take lengths of their own: a process keeps a length's state as it was made at the thread
// count of its first step (the race detector's run is one process).
TEST_F(FusedSquare, OnOneThreadTheDigitsCarriesAndWeightsEqualTheReference) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const length_case cases[] = {{2580857, 131072}, {10017509, 524288}};
  expect_reference_steps(cases);
  omp_set_num_threads(threads);
}

// On eight threads 1152K takes 128 rows of 4608 points, eight row pairs a thread, where
// fewer threads take 64 rows of 9216.
TEST_F(FusedSquare, OnEightThreadsTheDigitsCarriesAndWeightsEqualTheReference) {
  const int threads = omp_get_max_threads();
  omp_set_num_threads(8);
  const length_case cases[] = {{22146277, 1179648}};
  expect_reference_steps(cases);
  omp_set_num_threads(threads);
}

// A process keeps the states of four lengths at most; a length whose state went gets a
// new one, which gives the reference's digits again.
TEST_F(FusedSquare, KeepsFourLengthsAndMakesAnyOtherAgain) {
  const length_case cases[] = {
      {22397, 1024}, {44131, 2048}, {337489, 16384}, {1309963, 65536}, {5084641, 262144}};
  expect_reference_steps(cases);
  EXPECT_LE(fused_states_kept(), 4);
  expect_reference_steps(std::span(cases).first(1));
}

// Steps whose error is not read leave their carries waiting for the next step; whatever
// reads the device then must find the state of the last step as the reference leaves it.
// Three such steps (the second measuring its error), read with plain copies, then one
// step that reads back; rows of 8192 points in 4 and in 5 rows, each carried in strips on
// every thread, so a strip's carries also come from another thread.
TEST_F(FusedSquare, StepsLeftWaitingShowEveryReaderTheReferenceState) {
  const length_case cases[] = {{1257787, 65536}, {1500007, 81920}};
  for (const length_case& c : cases) {
    for (const int wide : {0, 1}) {
      g_bc = wide;
      start_random(c.q, c.n, static_cast<unsigned>(c.n + 7 * wide));
      g_ei = 2;
      step_record record[2];
      for (const int transform : {0, 2}) {
        g_host_transform = transform;
        step_record& r = record[transform / 2];
        int offset = 1234 % q;
        init_x(host.data(), nullptr, q, n, &offset);
        float maxerr = 0.0f;
        reset_err(&maxerr, 0.0f);
        for (int j = 1; j <= 3; ++j) EXPECT_EQ(lucas_square(q, n, j, q - 2, &offset, &maxerr, 0), 0.0f);
        r.x = download(g_x, static_cast<size_t>(n));
        r.data = download(g_data, static_cast<size_t>(n / 64));
        if (wide) {
          r.carries = download(g_carryl, static_cast<size_t>(n / 128));
        } else {
          for (const int k : download(g_carry, static_cast<size_t>(n / 128))) r.carries.push_back(k);
        }
        r.err = download(g_err, 1)[0];
        EXPECT_GT(lucas_square(q, n, 4, q - 2, &offset, &maxerr, QM_SQ_FULL), 0.01f);
        r.digits = device_digits(n);
      }
      const step_record& want = record[0];
      const step_record& got = record[1];
      EXPECT_EQ(got.x, want.x) << c.n << " wide " << wide;
      EXPECT_EQ(got.data, want.data) << c.n;
      EXPECT_EQ(got.carries, want.carries) << c.n;
      EXPECT_GT(got.err, 0.01f) << c.n;
      EXPECT_LT(got.err, want.err * 1.25f + 0.002f) << c.n;
      EXPECT_EQ(got.digits, want.digits) << c.n;
      if (HasFailure()) return;
    }
  }
}

// In a child with QM_FAULT="nan=1": squares a residue on the four-step transform with the
// seam's NaN (iteration 1) and again without it (iteration 7) from the same digits; true
// when the NaN was seen (error 0.5) and the digits that differ all lie in the carry block
// of digit n/2 + 1 or in the next block's first two digits (the splice).
// The settings are the fixture's but for the carry width.
bool nan_spoils_only_its_block() {
  g_host_transform = 2;
  // 64-bit carries: a NaN's garbage carry has no low 32 bits.
  g_bc = 1;
  const int q = 1257787;
  const int n = 65536;
  alloc_gpu_mem(n);
  write_gpu_data(q, n);
  std::vector<int> before = random_digits(q, n, 3);
  const int at = 5;
  int offset = at;
  float maxerr = 0.0f;
  init_x(before.data(), nullptr, q, n, &offset);
  const float e = lucas_square(q, n, 1, q - 2, &offset, &maxerr, QM_SQ_FULL);
  const std::vector<int> faulty = device_digits(n);
  offset = at;
  init_x(before.data(), nullptr, q, n, &offset);
  lucas_square(q, n, 7, q - 2, &offset, &maxerr, QM_SQ_FULL);
  const std::vector<int> clean = device_digits(n);
  const int L = 1 << carry_block_log2(n);
  const int first = (n / 2 + 1) / L * L;
  int inside = 0;
  int outside = 0;
  for (int i = 0; i < n; ++i) {
    if (faulty[i] == clean[i]) continue;
    if (i >= first && i < first + L + 2) ++inside;
    else ++outside;
  }
  std::fprintf(stderr, "error %g, digits differing: %d in the block, %d elsewhere\n", e, inside, outside);
  return e == 0.5f && inside > 0 && outside == 0;
}

using FusedSquareFault = device_fixture;

TEST_F(FusedSquareFault, NaNOfTheTransformLandsOnItsNaturalDigit) {
  // QM_FAULT is read once per process: the fault runs in a child. In any other order of
  // the points than the natural one the NaN would spoil a whole column of rows.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("QM_FAULT", "nan=1", 1);
  EXPECT_EXIT(std::exit(nan_spoils_only_its_block() ? 0 : 1), testing::ExitedWithCode(0), "");
  unsetenv("QM_FAULT");
}

TEST_F(FusedSquareFault, ARefusedWaitingPassFailsTheNextCallThatTouchesTheDevice) {
  // Launch 2 is the step's first passes, launch 3 its waiting carries: the step itself
  // succeeds, and the copy that makes the carries run reports the fault, as the next
  // call after a device's failed kernel does; the next step fails too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("QM_FAULT", "launch=3", 1);
  EXPECT_EXIT(
      {
        g_host_transform = 2;
        start(9941, 1024, 3);
        int offset = 3;
        float maxerr = 0.0f;
        const float first = lucas_square(q, n, 1, q - 2, &offset, &maxerr, 0);
        const cudaError_t copy = cudaMemcpy(host.data(), g_xint, sizeof(int) * 1024, cudaMemcpyDeviceToHost);
        const float second = lucas_square(q, n, 2, q - 2, &offset, &maxerr, 0);
        std::exit(first == 0.0f && copy == cudaErrorLaunchFailure && second == -1.0f ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  unsetenv("QM_FAULT");
}

}  // namespace
