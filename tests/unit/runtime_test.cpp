// The host stand-in's transform and device behaviour that the squaring step relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <ctime>
#include <numbers>
#include <random>
#include <vector>

#include "core/accel.h"

namespace {

using cplx = std::complex<double>;

std::vector<cplx> naive_dft_plus(const std::vector<cplx>& x) {
  const size_t n = x.size();
  std::vector<cplx> y(n);
  for (size_t k = 0; k < n; ++k) {
    long double re = 0, im = 0;
    for (size_t j = 0; j < n; ++j) {
      const long double a = 2.0L * std::numbers::pi_v<long double> * static_cast<long double>((j * k) % n) / n;
      re += x[j].real() * cosl(a) - x[j].imag() * sinl(a);
      im += x[j].real() * sinl(a) + x[j].imag() * cosl(a);
    }
    y[k] = cplx(static_cast<double>(re), static_cast<double>(im));
  }
  return y;
}

std::vector<cplx> random_vector(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<cplx> v(static_cast<size_t>(n));
  for (cplx& c : v) c = cplx(u(gen), u(gen));
  return v;
}

// Runs one in-place transform of direction 1 through the runtime calls the program uses.
std::vector<cplx> device_transform(const std::vector<cplx>& x, int times) {
  const int n = static_cast<int>(x.size());
  cufftDoubleComplex* d = nullptr;
  EXPECT_EQ(cudaMalloc(&d, sizeof(cufftDoubleComplex) * x.size()), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d, x.data(), sizeof(cplx) * x.size(), cudaMemcpyHostToDevice), cudaSuccess);
  cufftHandle plan;
  EXPECT_EQ(cufftPlan1d(&plan, n, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
  for (int i = 0; i < times; ++i) EXPECT_EQ(cufftExecZ2Z(plan, d, d, CUFFT_INVERSE), CUFFT_SUCCESS);
  std::vector<cplx> y(x.size());
  EXPECT_EQ(cudaMemcpy(y.data(), d, sizeof(cplx) * y.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  return y;
}

double max_rel_error(const std::vector<cplx>& got, const std::vector<cplx>& want) {
  double num = 0, den = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    num = std::max(num, std::abs(got[i] - want[i]));
    den = std::max(den, std::abs(want[i]));
  }
  return num / den;
}

TEST(HostRuntime, TransformOfDirectionOneIsTheUnnormalisedPlusSignDft) {
  for (int n : {16, 1024}) {
    const auto x = random_vector(n, static_cast<unsigned>(n));
    EXPECT_LT(max_rel_error(device_transform(x, 1), naive_dft_plus(x)), 1e-12) << "n = " << n;
  }
}

TEST(HostRuntime, TwoTransformsOfDirectionOneGiveNTimesTheReversedInput) {
  for (int n : {16, 1024, 4096}) {
    const auto x = random_vector(n, 7u + static_cast<unsigned>(n));
    std::vector<cplx> want(x.size());
    for (size_t j = 0; j < x.size(); ++j) want[j] = static_cast<double>(n) * x[(x.size() - j) % x.size()];
    EXPECT_LT(max_rel_error(device_transform(x, 2), want), 1e-12) << "n = " << n;
  }
}

TEST(HostRuntime, ResetFreesEverythingAndEventsMeasureMilliseconds) {
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  cudaEvent_t start, stop;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&stop, cudaEventBlockingSync), cudaSuccess);
  cudaEventRecord(start, 0);
  struct timespec ts = {0, 20 * 1000 * 1000};
  nanosleep(&ts, nullptr);
  cudaEventRecord(stop, 0);
  ASSERT_EQ(cudaEventSynchronize(stop), cudaSuccess);
  float ms = 0;
  ASSERT_EQ(cudaEventElapsedTime(&ms, start, stop), cudaSuccess);
  EXPECT_GE(ms, 19.0f);
  EXPECT_LT(ms, 1000.0f);
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);  // already freed by the reset
  EXPECT_EQ(cudaEventDestroy(start), cudaErrorInvalidResourceHandle);
}

TEST(HostRuntime, HonestDeviceProperties) {
  cudaDeviceProp p;
  ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_GT(std::strlen(p.name), 0u);
  EXPECT_LE(std::strlen(p.name) + std::strlen(" threads.txt"), 31u);
  EXPECT_EQ(p.major, 0);
  EXPECT_EQ(p.minor, 0);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  EXPECT_EQ(p.maxGridSize[0], 2147483647);
  EXPECT_GT(p.totalGlobalMem, 0u);
  EXPECT_EQ(p.multiProcessorCount, qm_host_threads());
  int count = 0;
  cudaGetDeviceCount(&count);
  EXPECT_EQ(count, 1);
}

}  // namespace
