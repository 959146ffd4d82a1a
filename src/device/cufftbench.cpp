#include "device/cufftbench.h"

#include <sys/stat.h>

#include <math.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/checks.h"
#include "base/settings.h"
#include "core/fft_lengths.h"
#include "core/kernels.h"
#include "core/layout.h"
#include "device/device.h"
#include "device/device_files.h"
#include "work/lock.h"
#include "work/worktodo.h"

namespace {

// A length that keeps faulting the device is given up after this many attempts.
constexpr int attempts_per_length = 3;
// Longest length whose digit count fits an int.
constexpr int max_k = INT_MAX / 1024;

constexpr const char* benchmark_address = "https://quillmont.org/benchmarks";

bool power_of_two(int k) { return k > 0 && (k & (k - 1)) == 0; }

// The FFT-length file: its header, then one line per kept length.
void write_table(FILE* f, const std::vector<float>& sums, int start, int passes, double e,
                 double mult) {
  std::fprintf(f, "Device              %s\n", g_dev.name);
  std::fprintf(f, "Compatibility       %d.%d\n", g_dev.major, g_dev.minor);
  std::fprintf(f, "clockRate (MHz)     %d\n", g_dev.clockRate / 1000);
  std::fprintf(f, "memClockRate (MHz)  %d\n", g_dev.memoryClockRate / 1000);
  std::fprintf(f, "\n");
  std::fprintf(f, "  fft    max exp  ms/iter\n");
  for (size_t i = 0; i < sums.size(); ++i) {
    if (sums[i] <= 0) continue;
    const int k = start + static_cast<int>(i);
    std::fprintf(f, "%5d %10d %8.4f\n", k, max_exponent(k, e, mult),
                 static_cast<double>(sums[i] / static_cast<float>(passes)));
  }
}

}  // namespace

[[noreturn]] void bench_refuse(const char* message, int value) {
  std::fflush(stdout);
  std::fprintf(stderr, message, value);
  std::exit(2);
}

void bench_events(cudaEvent_t* start, cudaEvent_t* stop) {
  cudaSafeCall(cudaEventCreateWithFlags(start, cudaEventDefault));
  cudaSafeCall(cudaEventCreateWithFlags(stop, cudaEventBlockingSync));
}


int isReasonable(int k) {
  while (k % 2 == 0 && k != 0) k /= 2;
  for (int p : {3, 5, 7})
    while (k % p == 0 && k != 0) k /= p;
  return k;
}

int max_exponent(int k, double e, double f) {
  const double w = exp(e * log(static_cast<double>(k))) * f / 1.01;
  int a = static_cast<int>(w);
  if (a % 2 == 0) --a;
  while (a > 2 && !isprime(static_cast<unsigned>(a))) a -= 2;
  return a;
}

void select_lengths(std::span<float> sums, int start) {
  const int c = static_cast<int>(sums.size());
  if (c == 0) return;
  int P = 1;
  while (P < c) P *= 2;
  P /= 2;
  int checkpoint = P - start;
  float best = 1000000.0f + sums[c - 1];
  for (int i = c - 1; i >= 0; --i) {
    const float v = sums[i];
    if (v > 0 && v < best) {
      best = v;
    } else if (i != checkpoint) {
      sums[i] = 0;
    }
    if (i == checkpoint) {
      P /= 2;
      checkpoint = P - start;
    }
  }
}

void bench_alloc(int n) {
  alloc_gpu_mem(n);
  const size_t digits = static_cast<size_t>(n);
  cudaSafeCall(cudaMemset(g_x, 0, sizeof(double) * digits));
  cudaSafeCall(cudaMemset(g_ct, 0, sizeof(double) * (digits / 4)));
  cudaSafeCall(cudaMemset(g_ttp, 0, sizeof(double) * (digits / 16 + 64)));
  cudaSafeCall(cudaMemset(g_ttp2, 0, sizeof(double) * (digits / 32)));
  cudaSafeCall(cudaMemset(g_s, 0, sizeof(unsigned) * (digits / 16)));
  cudaSafeCall(cudaMemset(g_data, 0, sizeof(int) * (digits / 64)));
  cudaSafeCall(cudaMemset(g_carry, 0, sizeof(int) * (digits / 128)));
  // A digit width as a real exponent has it.
  cudaSafeCall(set_qn(18));
  cudaSafeCall(set_ttpinc(1.0, 1.0));
}

bool bench_iteration(int k, int ts, int tp, float maxerr) {
  const int n = k * 1024;
  auto* points = reinterpret_cast<cufftDoubleComplex*>(g_x);
  const cufftResult first = cufftExecZ2Z(g_plan, points, points, CUFFT_INVERSE);
  square(n / (4 * ts), ts, n, g_x, g_ct);
  const cufftResult second = cufftExecZ2Z(g_plan, points, points, CUFFT_INVERSE);
  rcb<10, 0, 0>(k, 128, g_x, nullptr, g_data, g_ttp, g_s, g_carry, g_err, maxerr, 0, 0);
  splice<0>((k + tp - 1) / tp, tp, g_x, nullptr, n, 512, g_data, g_carry, g_ttp2);
  return first == CUFFT_SUCCESS && second == CUFFT_SUCCESS;
}

cudaError_t time_batch(cudaEvent_t start, cudaEvent_t stop, int k, int ts, int tp, float* ms) {
  cudaSafeCall(cudaEventRecord(start, nullptr));
  bool transformed = true;
  for (int i = 0; i < QM_BENCH_BATCH; ++i) transformed = bench_iteration(k, ts, tp) && transformed;
  // A launch that faulted shows already here, as a device's sticky error does: it is the
  // batch's fault, measured again after a reset, not the end of the process.
  cudaError_t err = cudaEventRecord(stop, nullptr);
  if (err == cudaSuccess) err = launch_status(cudaEventSynchronize(stop));
  if (err == cudaSuccess && !transformed) err = cudaErrorLaunchFailure;
  if (err != cudaSuccess) return err;
  float elapsed = 0;
  cudaSafeCall(cudaEventElapsedTime(&elapsed, start, stop));
  *ms = elapsed / QM_BENCH_BATCH;
  return cudaSuccess;
}

void cufftbench(int start, int end, int passes, int) {
  if (start < 1) bench_refuse("The first fft length of the benchmark must be at least 1K, not %dK.\n", start);
  if (end < start || end > max_k)
    bench_refuse("The last fft length of the benchmark, %dK, must lie between the first one and "
           "2097151K.\n", end);
  if (passes < 1) bench_refuse("The benchmark needs at least 1 pass, not %d.\n", passes);

  // 1.
  std::printf("CUDA bench, testing reasonable fft sizes %dK to %dK, doing %d passes.\n", start,
              end, passes);
  const bool not_powers = !power_of_two(start) || !power_of_two(end);
  const size_t count = static_cast<size_t>(end - start) + 1;
  std::vector<float> sums(count, 0.0f), maxes(count, 0.0f);
  bench_alloc(end * 1024);
  cudaEvent_t ev_start, ev_stop;
  bench_events(&ev_start, &ev_stop);

  // 2.
  for (int k = start; k <= end; ++k) {
    if (isReasonable(k) > 1) continue;
    const size_t i = static_cast<size_t>(k - start);
    const int n = k * 1024;
    bool measured = false;
    for (int attempt = 1; attempt <= attempts_per_length && !measured; ++attempt) {
      // a.
      cufftSafeCall(cufftPlan1d(&g_plan, n / 2, CUFFT_Z2Z, 1));
      // b.
      measured = true;
      for (int p = 0; p < passes; ++p) {
        float t = 0;
        const cudaError_t err = time_batch(ev_start, ev_stop, k, 256, 128, &t);
        if (err == cudaSuccess) {
          sums[i] += t;
          if (t > maxes[i]) maxes[i] = t;
          continue;
        }
        // A device fault during the batch: the device and everything on it start anew.
        report_runtime_error(err, __FILE__, __LINE__);
        sums[i] = maxes[i] = 0;
        reset_device(g_plan);
        bench_alloc(end * 1024);
        bench_events(&ev_start, &ev_stop);
        measured = false;
        break;
      }
    }
    if (!measured) {
      std::printf("fft size = %dK faulted the device %d times, skipping it.\n", k,
                  attempts_per_length);
      std::fflush(nullptr);
      continue;
    }
    // c.
    cufftSafeCall(cufftDestroy(g_plan));
    // d.
    const float mean = sums[i] / static_cast<float>(passes);
    std::printf("fft size = %dK, ave time = %6.4f msec, max-ave = %0.5f\n", k,
                static_cast<double>(mean), static_cast<double>(maxes[i] - mean));
    std::fflush(nullptr);
  }

  // 3.
  free_gpu(0);
  cudaSafeCall(cudaEventDestroy(ev_start));
  cudaSafeCall(cudaEventDestroy(ev_stop));

  // A run that measured no length (none in the range, or a device that faulted at every
  // one) has no table to offer: the one later tests read stays.
  bool any = false;
  for (float v : sums) any = any || v > 0;
  if (!any) {
    std::printf("No fft length was measured; the fft length table is left as it was.\n");
    std::fflush(nullptr);
    return;
  }

  // 4.
  select_lengths(sums, start);

  // 5. Stamp: day of month, hour, minute, second.
  char stamp[16] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%d%H%M%S", &local);
  char name[QM_DEVICE_FILE];
  device_file_name(name, "fft.txt");
  char backup_suffix[32];
  std::snprintf(backup_suffix, sizeof backup_suffix, "fft%s.txt", stamp);
  char backup[QM_DEVICE_FILE + 16];
  std::snprintf(backup, sizeof backup, "%s %s", g_dev.name, backup_suffix);
  // 6. The lock first: the old table moves only once no one else holds it, so that a
  // kill during the wait leaves it in its place.
  FILE* held = fopen_and_lock(name, "a");
  bool moved = false;
  FILE* f = nullptr;
  if (held) {
    // An empty file is the one the lock's open has just made: no old table to keep.
    struct stat st {};
    if (fstat(fileno(held), &st) != 0 || st.st_size > 0) {
      std::remove(backup);
      moved = std::rename(name, backup) == 0;
    }
    f = std::fopen(name, "w");
  }
  bool written = f != nullptr;
  if (f) {
    write_table(f, sums, start, passes, 0.9784876919, 22366.92473079);
    written = std::fflush(f) == 0 && !std::ferror(f);
    const int err = errno;
    if (std::fclose(f) != 0) written = false;
    // A table cut short would be read as the length table of every later test.
    if (!written) {
      std::printf("Cannot write %s: %s.\n", name, std::strerror(err != 0 ? err : errno));
      std::remove(name);
      // The older table stays the one later tests read.
      if (moved) std::rename(backup, name);
    }
  }
  if (held && unlock_and_fclose(held) != 0) std::perror(name);
  if (written) {
    if (not_powers)
      std::printf("\nWARNING, the bounds were not both powers of two, results at either end "
                  "may not be accurate.\n\n");
    std::printf("Old %s moved to %s.\n", name, backup);
    std::printf("Optimal fft lengths saved in %s.\n", name);
    std::printf("Please consider submitting this benchmark at %s.\n", benchmark_address);
  } else {
    if (!f) std::printf("Cannot open %s.\n", name);
    write_table(stdout, sums, start, passes, 0.9782989529, 22379.9259682859);
  }
  std::fflush(nullptr);
}
