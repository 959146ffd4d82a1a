/*
 * Fills blocks of device memory with FFT data, copies each block to its neighbour thousands of
 * times and counts the elements that differ. First make_patterns runs the weighting, transform and
 * squaring kernels and keeps five snapshots in host memory. Then memtest allocates the test area
 * and, for every block and data type, uploads the snapshot and launches pairs of copy and compare.
 * The compares share one error counter on the device, which is read and cleared at each progress
 * line.
 */
#include "device/memtest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/checks.h"
#include "base/clock.h"
#include "base/settings.h"
#include "core/fft_lengths.h"
#include "core/kernels.h"
#include "core/layout.h"
#include "device/threads.h"
#include "residue/progress.h"

namespace {

constexpr int n = QM_MEMTEST_BLOCK;
constexpr size_t block_bytes = sizeof(double) * static_cast<size_t>(n);  // 26214400
constexpr int pattern_exponent = 60000091;
constexpr int types = 5;
constexpr int copies_per_report = 10000;
constexpr int launch_blocks = 6400, launch_threads = 512;  // exactly one block of elements
// 6400 x 512 = 3276800, so one launch has one thread per element; a change to the block size alone
// stops the build here.
static_assert(int64_t{launch_blocks} * launch_threads == n);

// The message is used as the format, so it must hold exactly one %d.
[[noreturn]] void refuse(const char* message, int value) {
  std::fflush(stdout);
  std::fprintf(stderr, message, value);
  std::exit(2);
}

// Step 4: the five data types, from the system's own weighting, transform and squaring.
void make_patterns(std::vector<double>& patterns) {
  alloc_gpu_mem(n);
  write_gpu_data(pattern_exponent, n);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  std::vector<int> digits(static_cast<size_t>(n), 1);
  auto* points = reinterpret_cast<cufftDoubleComplex*>(g_x);
  // Snapshot `type` starts at element type * n of the host vector, so patterns must already have
  // room for all five.
  auto keep = [&](int type) {
    // readBack reports a failure itself.
    if (readBack(patterns.data() + static_cast<size_t>(type) * n, g_x, block_bytes) != cudaSuccess)
      std::exit(-1);
  };
  auto weight = [&] {
    cudaSafeCall(cudaMemcpy(g_xint, digits.data(), sizeof(int) * digits.size(),
                            cudaMemcpyHostToDevice));
    apply_weights(n / 1024, 128, g_x, g_xint, g_ttp, g_s);
  };
  weight();
  keep(0);
  // Random digits from -131072 to 131071.
  for (int& d : digits) d = std::rand() % 262144 - 131072;
  weight();
  keep(1);
  // From here each step works in place on the previous result, so the order fixes the types: 2 is
  // the transform of the random data, 3 its square, 4 the transform of that square.
  cufftSafeCall(cufftExecZ2Z(g_plan, points, points, CUFFT_INVERSE));
  keep(2);
  // Each squaring thread covers four elements: with 256 threads this is 3276800 / 1024 = 3200
  // blocks. A thread count of 0 would divide by zero, so check_threads must have run.
  square(n / (4 * g_thr[0]), g_thr[0], n, g_x, g_ct);
  keep(3);
  cufftSafeCall(cufftExecZ2Z(g_plan, points, points, CUFFT_INVERSE));
  keep(4);
  std::free(g_size1);
  g_size1 = nullptr;
  // Comes before memtest allocates its area, whose size was worked out from the memory free before
  // these arrays existed.
  free_gpu(1);
}

// Copies between two progress lines: 10000 unless a test asks for fewer.
int report_interval() {
  if (const char* e = std::getenv("QM_MEMTEST_COPIES"); e && *e) {
    // Text without a leading number gives 0 and so falls back to 10000, as does a value above it:
    // "250" gives 250, "20000" gives 10000.
    const long v = std::strtol(e, nullptr, 10);
    if (v >= 1 && v <= copies_per_report) return static_cast<int>(v);
  }
  return copies_per_report;
}

}  // namespace

void memtest(int size, int passes, int device) {
  if (size < 1) refuse("The memory test needs a size of at least 1 block, not %d.\n", size);
  if (passes < 1) refuse("The memory test needs at least 1 pass, not %d.\n", passes);
  const int interval = report_interval();

  // 1.
  size_t free_bytes = 0, total_bytes = 0;
  cudaSafeCall(cudaMemGetInfo(&free_bytes, &total_bytes));
  std::printf("CUDA reports %lluM of %lluM GPU memory free.\n",
              static_cast<unsigned long long>(free_bytes >> 20),
              static_cast<unsigned long long>(total_bytes >> 20));
  // 2.
  if (static_cast<unsigned long long>(size) * block_bytes > free_bytes) {
    // Rounds down to whole blocks of 25 MiB: 1010 MiB free gives 40 blocks, and less than 25 MiB
    // gives 0, which is refused below.
    size = static_cast<int>((free_bytes >> 20) / 25);
    std::printf("Reducing size to %d\n", size);
    if (size < 1) refuse("Not enough free memory for one block of %d MiB.\n", 25);
  }
  // 3.
  std::printf("\nInitializing memory test using %0.0fMB of memory on device %d...\n",
              25.0 * size, device);

  // 4. The squaring launch of the patterns takes the thread counts a test would, checked
  // and corrected: a count of 0 from -threads once divided by zero here.
  check_threads(n);
  std::vector<double> patterns(static_cast<size_t>(types) * n);
  make_patterns(patterns);

  // 5.
  int* d_errors = nullptr;
  cudaSafeCall(cudaMalloc(&d_errors, sizeof(int)));
  cudaSafeCall(cudaMemset(d_errors, 0, sizeof(int)));
  double* area = nullptr;
  cudaSafeCall(cudaMalloc(&area, block_bytes * static_cast<size_t>(size)));

  // 6.
  std::printf("Beginning test.\n\n");
  std::fflush(nullptr);
  uint64_t mark = steady_us();
  uint64_t accumulated = 0;
  long long total_errors = 0;
  int reports = 0;
  // Each block and data type yields one progress line per pass, so this is the total number of
  // lines: 4 blocks and 2 passes give 40.
  const long long expected = static_cast<long long>(size) * types * passes;
  const long long copies = static_cast<long long>(passes) * interval;

  // 7.
  for (int p = 0; p < size; ++p) {
    // The last block wraps round to the first, so that every block serves as both source and
    // destination.
    const int q = (p + 1) % size;
    double* from = area + static_cast<int64_t>(p) * n;
    double* to = area + static_cast<int64_t>(q) * n;
    for (int j = 0; j < types; ++j) {
      // Uploaded afresh for each type, since block p may hold what an earlier round copied into
      // it.
      cudaSafeCall(cudaMemcpy(from, patterns.data() + static_cast<size_t>(j) * n, block_bytes,
                              cudaMemcpyHostToDevice));
      for (long long i = 1; i <= copies; ++i) {
        copy_kernel(launch_blocks, launch_threads, area, n, p, q);
        compare_kernel(launch_blocks, launch_threads, to, from, d_errors);
        // Kernel launches return before the device has finished; waiting every 100 copies limits
        // how much work queues up and brings errors to light early.
        if (i % 100 == 0) report_sync_error(cudaDeviceSynchronize(), __FILE__, __LINE__);
        if (i % interval != 0) continue;
        // A copy or compare the device did not run would count no errors: a failed
        // launch ends the test instead.
        int found = 0;
        if (readBack(&found, d_errors, sizeof found) != cudaSuccess) std::exit(-1);
        // Cleared after each reading, or errors already added to total_errors would be counted
        // again.
        cudaSafeCall(cudaMemset(d_errors, 0, sizeof(int)));
        total_errors += found;
        ++reports;
        const float percent = 100.0f * static_cast<float>(reports) / static_cast<float>(expected);
        const uint64_t now = steady_us();
        // At least 1, because the rate below divides by it.
        const uint64_t dt = now > mark ? now - mark : 1;
        mark = now;
        accumulated += dt;
        // 10000 copies of 25 MiB, each writing one block and reading three, in GiB per
        // microsecond: 244140625 / dt GiB/s per block moved.
        const double x = 244140625.0 * interval / copies_per_report / static_cast<double>(dt);
        std::printf("Position %d, Data Type %d, Iteration %lld, Errors: %lld, completed %2.2f%%, "
                    "Read %0.2fGB/s, Write %0.2fGB/s, ETA ",
                    p, j, reports * 100000LL, total_errors, static_cast<double>(percent), 3 * x, x);
        // Mean time per line so far, times the lines left: 5 of 20 lines done in 50 seconds leaves
        // 15 x 10 = 150 seconds.
        print_time_from_seconds(
            static_cast<unsigned>((expected - reports) * static_cast<long long>(accumulated) /
                                  reports / 1000000),
            nullptr, 0);
        std::printf(")\n");
        std::fflush(nullptr);
      }
    }
  }

  // 8.
  std::printf("Test complete. Total errors: %lld.\n", total_errors);
  std::fflush(nullptr);
  cudaSafeCall(cudaFree(area));
  cudaSafeCall(cudaFree(d_errors));
}
