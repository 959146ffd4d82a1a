// The host stand-in's transform and device behaviour that the squaring step relies on.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <fftw3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/accel.h"
#include "core/host/fftw_plans.h"
#include "core/kernels.h"
#include "support/device_fixture.h"
#include "support/run.h"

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

// Sets an environment variable for one scope, then puts back what was there.
struct env_override {
  std::string name;
  std::optional<std::string> old;
  env_override(const char* name_, const char* value) : name(name_) {
    if (const char* o = std::getenv(name_)) old = o;
    setenv(name_, value, 1);
  }
  ~env_override() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// Runs body, then ends the process: status 1 when an expectation failed. The failures go
// to standard error, the only output a death test's child shows.
template <typename F>
[[noreturn]] void run_and_exit(F body) {
  testing::TestPartResultArray results;
  {
    const testing::ScopedFakeTestPartResultReporter intercept(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    body();
  }
  int failed = 0;
  for (int i = 0; i < results.size(); ++i) {
    const testing::TestPartResult& r = results.GetTestPartResult(i);
    if (!r.failed()) continue;
    std::fprintf(stderr, "%s:%d: %s\n", r.file_name(), r.line_number(), r.summary());
    ++failed;
  }
  std::exit(failed ? 1 : 0);
}

// Runs body in a fresh process with name=value: the stand-in reads QM_FAULT and
// QM_STRICT_DEVICE once, at first use, so only a process that has not used it yet sees
// them. Nothing before the call may use the runtime.
template <typename F>
void in_fresh_process(const char* name, const char* value, F body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const env_override env(name, value);
  EXPECT_EXIT(run_and_exit(body), testing::ExitedWithCode(0), "");
}

// A small squaring input: 1024 doubles for x, the cosines for ct.
constexpr int kPoints = 1024;
std::vector<double> ramp() {
  std::vector<double> x(kPoints);
  for (int i = 0; i < kPoints; ++i) x[i] = 1.0 + i;
  return x;
}
const std::vector<double> cosines(kPoints / 4, 0.25);
void square_once(int blocks, int threads, double* x, const double* ct) {
  square(blocks, threads, kPoints, x, ct);
}
constexpr int kBlocks = kPoints / (4 * 64), kThreads = 64;  // a shape the kernel takes

TEST(HostRuntime, RefusedLaunchShapeDoesNotRunAndIsReportedOnce) {
  const std::vector<double> before = ramp();
  device_array<double> x(before), ct(cosines);
  (void)cudaGetLastError();  // an earlier test's error is not this one's
  const struct {
    int blocks, threads;
  } shapes[] = {{0, kThreads}, {-1, kThreads}, {kBlocks, 0}, {1, 2048}};
  for (const auto& [blocks, threads] : shapes) {
    SCOPED_TRACE(std::to_string(blocks) + " x " + std::to_string(threads));
    square_once(blocks, threads, x.data(), ct.data());
    EXPECT_EQ(download(x.data(), kPoints), before);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  // Not sticky: a launch of a shape the device takes runs.
  square_once(kBlocks, kThreads, x.data(), ct.data());
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_NE(download(x.data(), kPoints), before);
}

TEST(HostRuntimeFault, InjectedLaunchFaultIsStickyUntilReset) {
  in_fresh_process("QM_FAULT", "launch=2", [] {
    const std::vector<double> before = ramp();
    std::vector<double> once;
    {
      device_array<double> x(before), ct(cosines);
      square_once(kBlocks, kThreads, x.data(), ct.data());  // launch 1 runs
      once = download(x.data(), kPoints);
      EXPECT_NE(once, before);
      square_once(kBlocks, kThreads, x.data(), ct.data());  // launch 2 faults
      square_once(kBlocks, kThreads, x.data(), ct.data());
      for (int i = 0; i < 2; ++i) EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
      std::vector<double> got(kPoints);
      EXPECT_EQ(cudaMemcpy(got.data(), x.data(), sizeof(double) * kPoints, cudaMemcpyDeviceToHost),
                cudaErrorLaunchFailure);
      EXPECT_EQ(cudaMemcpy(x.data(), got.data(), sizeof(double) * kPoints, cudaMemcpyHostToDevice),
                cudaErrorLaunchFailure);
      EXPECT_EQ(cudaMemset(x.data(), 0, 8), cudaErrorLaunchFailure);
      void* p = nullptr;
      EXPECT_EQ(cudaMalloc(&p, 64), cudaErrorLaunchFailure);
      EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
      cufftHandle plan;
      ASSERT_EQ(cufftPlan1d(&plan, kPoints / 2, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
      auto* points = reinterpret_cast<cufftDoubleComplex*>(x.data());
      EXPECT_EQ(cufftExecZ2Z(plan, points, points, CUFFT_INVERSE), CUFFT_EXEC_FAILED);
      EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
      ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    // The arrays' frees: their memory went with the reset.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    device_array<double> x(before), ct(cosines);
    square_once(kBlocks, kThreads, x.data(), ct.data());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(download(x.data(), kPoints), once);
  });
}

// Strict mode: what a device refuses that plain host memory would allow.
constexpr const char* kStrict = "QM_STRICT_DEVICE";

// A crash by the access itself: SIGSEGV, or AddressSanitizer's report of it (status 1).
bool crashed(int status) {
  return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST(HostRuntimeStrict, HostCodeTouchingDeviceMemoryCrashes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const env_override env(kStrict, "1");
  // Right after a runtime call and a launch, when the memory was last open to the host.
  EXPECT_EXIT(
      {
        device_array<double> x(ramp());
        [[maybe_unused]] volatile double v = *x.data();
        std::exit(0);
      },
      crashed, "");
  EXPECT_EXIT(
      {
        device_array<double> x(ramp());
        device_array<double> ct(cosines);
        square_once(kBlocks, kThreads, x.data(), ct.data());
        *x.data() = 0.0;
        std::exit(0);
      },
      crashed, "");
}

TEST(HostRuntimeStrict, FreshAllocationsHoldNan) {
  in_fresh_process(kStrict, "1", [] {
    // Not a whole page, so the tail of a page is covered too.
    const size_t bytes = 5000;
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
    for (const double d : download(static_cast<const double*>(p), bytes / sizeof(double)))
      ASSERT_TRUE(std::isnan(d));
    for (const float f : download(static_cast<const float*>(p), bytes / sizeof(float)))
      ASSERT_TRUE(std::isnan(f));
    EXPECT_EQ(cudaFree(p), cudaSuccess);
  });
}

TEST(HostRuntimeStrict, HostMemoryGivenAsDeviceMemoryIsRefused) {
  in_fresh_process(kStrict, "1", [] {
    std::vector<double> host = ramp();
    device_array<double> x(host), ct(cosines);
    // A copy refuses it and fails alone.
    EXPECT_EQ(cudaMemcpy(host.data(), x.data(), sizeof(double) * kPoints, cudaMemcpyHostToDevice),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemcpy(host.data(), ct.data(), sizeof(double) * 4, cudaMemcpyDeviceToDevice),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(download(x.data(), kPoints), ramp());
    // A launch does not run and faults the device.
    square_once(kBlocks, kThreads, host.data(), ct.data());
    EXPECT_EQ(host, ramp());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    std::vector<double> got(kPoints);
    EXPECT_EQ(cudaMemcpy(got.data(), x.data(), sizeof(double) * kPoints, cudaMemcpyDeviceToHost),
              cudaErrorIllegalAddress);
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  });
}

TEST(HostRuntimeStrict, ResetLeavesOldAllocationsAndPlansUnusable) {
  in_fresh_process(kStrict, "1", [] {
    void* old = nullptr;
    ASSERT_EQ(cudaMalloc(&old, sizeof(double) * kPoints), cudaSuccess);
    cufftHandle plan;
    ASSERT_EQ(cufftPlan1d(&plan, kPoints / 2, CUFFT_Z2Z, 1), CUFFT_SUCCESS);
    ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
    std::vector<double> got(kPoints);
    EXPECT_EQ(cudaMemcpy(got.data(), old, sizeof(double) * kPoints, cudaMemcpyDeviceToHost),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(old), cudaErrorInvalidValue);
    device_array<double> x(ramp());
    auto* points = reinterpret_cast<cufftDoubleComplex*>(x.data());
    EXPECT_NE(cufftExecZ2Z(plan, points, points, CUFFT_INVERSE), CUFFT_SUCCESS);
    EXPECT_EQ(download(x.data(), kPoints), ramp());
  });
}

// A size no memory has is refused, as a device refuses it, not rounded into a small one.
void expect_impossible_sizes_refused() {
  cudaDeviceProp prop{};
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  ASSERT_GT(prop.totalGlobalMem, 0u);
  for (const size_t bytes : {SIZE_MAX, SIZE_MAX - (size_t{1} << 20), prop.totalGlobalMem + 4096}) {
    int here = 0;
    void* p = &here;
    EXPECT_EQ(cudaMalloc(&p, bytes), cudaErrorMemoryAllocation) << bytes;
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  }
}

// Without strict mode, as a user's run has it (every other test runs strict): an array of
// 2 MiB and more, on huge pages where the system grants them, is whole to its last byte;
// and a size beyond any memory fails.
TEST(HostRuntime, LargeArraysHoldEveryByte) {
  in_fresh_process(kStrict, "0", [] {
    const size_t count = (size_t{2} << 20) / sizeof(double) + 3;
    std::vector<double> host(count);
    for (size_t i = 0; i < count; ++i) host[i] = static_cast<double>(i) + 0.5;
    for (int round = 0; round < 2; ++round) {  // the second on memory given back by the first
      void* p = nullptr;
      ASSERT_EQ(cudaMalloc(&p, sizeof(double) * count), cudaSuccess);
      ASSERT_EQ(cudaMemcpy(p, host.data(), sizeof(double) * count, cudaMemcpyHostToDevice), cudaSuccess);
      EXPECT_EQ(download(static_cast<const double*>(p), count), host);
      EXPECT_EQ(cudaMemset(static_cast<double*>(p) + count - 1, 0, sizeof(double)), cudaSuccess);
      EXPECT_EQ(download(static_cast<const double*>(p) + count - 1, 1), std::vector<double>{0.0});
      EXPECT_EQ(cudaFree(p), cudaSuccess);
    }
    expect_impossible_sizes_refused();
  });
}

// What the device holds counts against the memory it reports, as on a GPU: two arrays of
// just over half of it do not fit at once (in plain mode, where untouched memory costs
// nothing), and the second fits once the first is freed.
TEST(HostRuntime, AllocationsTogetherStayWithinTheDevicesMemory) {
  in_fresh_process(kStrict, "0", [] {
    size_t free_bytes = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
    const size_t half = total / 2 + 4096;
    void *first = nullptr, *second = nullptr;
    ASSERT_EQ(cudaMalloc(&first, half), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
    EXPECT_LE(free_bytes, total - half);
    EXPECT_EQ(cudaMalloc(&second, half), cudaErrorMemoryAllocation);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaFree(first), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&second, half), cudaSuccess);
    EXPECT_EQ(cudaFree(second), cudaSuccess);
  });
}

TEST(HostRuntimeStrict, ImpossibleSizesAreRefused) {
  in_fresh_process(kStrict, "1", [] { expect_impossible_sizes_refused(); });
}

// Two runs on one machine share the wisdom file: a run that saves new plans keeps the ones
// another run saved after it had read the file.
TEST(HostRuntimeWisdom, ASaveKeepsThePlansAnotherRunSaved) {
  temp_dir dir;
  const char* old_cache = std::getenv("XDG_CACHE_HOME");
  const char* old_planner = std::getenv("QM_FFTW_PLANNER");
  const std::string kept_cache = old_cache ? old_cache : "";
  const std::string kept_planner = old_planner ? old_planner : "";
  setenv("XDG_CACHE_HOME", dir.path.c_str(), 1);
  setenv("QM_FFTW_PLANNER", "measure", 1);
  char host[256] = "host";
  gethostname(host, sizeof host - 1);
  const std::string file = "quillmont/fftw-wisdom-" + std::string(host);
  // The other run's plan, saved after a search; then unknown to this run, as if it had
  // read the file before.
  fftw_forget_wisdom();
  fftw_plan other = qm_plan_many(96, 1, 1, 96, FFTW_BACKWARD);
  ASSERT_NE(other, nullptr);
  fftw_destroy_plan(other);
  ASSERT_TRUE(dir.exists(file));
  fftw_forget_wisdom();
  // This run's new plan, saved after a search.
  fftw_plan mine = qm_plan_many(80, 2, 1, 80, FFTW_BACKWARD);
  ASSERT_NE(mine, nullptr);
  fftw_destroy_plan(mine);
  // A third run that reads the file knows the other run's plan without a search (the
  // entries of shared sub-problems may have changed with this run's search).
  fftw_forget_wisdom();
  ASSERT_EQ(fftw_import_wisdom_from_filename(dir.file(file).c_str()), 1);
  fftw_complex* buf = fftw_alloc_complex(96);
  ASSERT_NE(buf, nullptr);
  int n = 96;
  fftw_plan_with_nthreads(1);
  fftw_plan known = fftw_plan_many_dft(1, &n, 1, buf, nullptr, 1, 96, buf, nullptr, 1, 96,
                                       FFTW_BACKWARD, FFTW_MEASURE | FFTW_WISDOM_ONLY);
  EXPECT_NE(known, nullptr);
  if (known) fftw_destroy_plan(known);
  fftw_free(buf);
  if (old_cache) setenv("XDG_CACHE_HOME", kept_cache.c_str(), 1);
  else unsetenv("XDG_CACHE_HOME");
  if (old_planner) setenv("QM_FFTW_PLANNER", kept_planner.c_str(), 1);
  else unsetenv("QM_FFTW_PLANNER");
}

}  // namespace
