#include "device/threads.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/settings.h"
#include "core/fft_lengths.h"
#include "device/device.h"
#include "device/device_files.h"
#include "work/lock.h"

namespace {

// The thread file, appended to by the thread benchmark:
//    4608  128   32   12.34567
//    4608  256   64   11.98765
// length in K, square threads, splice threads, time (not read); the last line for a
// length wins. False when a quit request ended the wait for the lock.
bool read_thread_file(int n) {
  char name[QM_DEVICE_FILE];
  device_file_name(name, "threads.txt");
  FILE* f = fopen_and_lock(name, "r");
  if (!f) return errno != EINTR;
  char line[QM_TABLE_LINE];
  while (read_table_line(line, f)) {
    int k, t0, t1;
    if (std::sscanf(line, "%d %d %d", &k, &t0, &t1) != 3) continue;
    if (static_cast<long long>(k) * 1024 != n) continue;
    g_thr[0] = t0;
    g_thr[1] = t1;
  }
  unlock_and_fclose(f);
  return true;
}

}  // namespace

int init_threads(int n) {
  if (check_threads(n) != 0) return 1;
  std::printf("Using threads: square %d, splice %d.\n", g_thr[0], g_thr[1]);
  // Shown before the tables and the plan are made, which take minutes at long lengths.
  std::fflush(stdout);
  std::fflush(stderr);
  return 0;
}

int check_threads(int n) {
  if (g_th < 0 && !read_thread_file(n)) return 1;

  const int T = g_dev.maxThreadsPerBlock;
  const long long G = g_dev.maxGridSize[0];
  const int a = T > 0 ? std::bit_width(static_cast<unsigned>(T)) - 1 : -1;
  const int tmax_device = a >= 0 ? 1 << a : 0;

  const int v = n > 0 ? std::countr_zero(static_cast<unsigned>(n)) : 0;
  int c = 0;  // 64 when no halving fits: a grid limit below 0
  while (c < 63 && (static_cast<long long>(n) >> c) > G) ++c;
  if ((static_cast<long long>(n) >> c) > G) c = 64;
  const int M = c > 7 ? c : 7;

  if (M > 10 || M - 2 > a) {
    std::fprintf(stderr, "The fft %dK is too big for this device.\n", n / 1024);
    std::exit(2);
  }
  if (M > v) {
    std::fprintf(stderr, "An fft of that size must be divisible by %d\n", 1 << M);
    std::exit(2);
  }
  const int t0max = 1 << (v - 2);
  const int t0min = 1 << (M - 2);

  if (g_thr[0] > t0max) {
    std::fprintf(stderr, "fft length %d must be divisible by 4 * threads[0] = %lld\n", n,
                 4LL * g_thr[0]);
    std::fprintf(stderr, "Decreasing threads[0] to %d\n", t0max);
    g_thr[0] = t0max;
  }
  if (g_thr[0] < t0min) {
    // A count of 0 or below (a damaged thread file) has no block count to show.
    if (g_thr[0] > 0)
      std::fprintf(stderr,
                   "fft length / (4 * threads[0]) = %d must be less than the max block size = %lld\n",
                   n / (4 * g_thr[0]), G);
    std::fprintf(stderr, "Increasing threads[0] to %d\n", t0min);
    g_thr[0] = t0min;
  }

  for (int i = 0; i < 2; ++i) {
    // No more than the kernel itself can run on this device.
    const unsigned kmax = std::bit_floor(static_cast<unsigned>(std::max(g_kernel_threads[i], 1)));
    const int tmax = std::min(tmax_device, static_cast<int>(kmax));
    int t = g_thr[i];
    if (t < 32) {
      std::fprintf(stderr, "threads[%d] = %d must be at least 32, changing to %d.\n", i, t, 32);
      t = 32;
      if (tmax < 32) {
        std::fprintf(stderr, "threads[%d] = %d must be no more than %d, changing to %d.\n", i, 32,
                     tmax, tmax);
        t = tmax;
      }
    } else if (t > tmax) {
      std::fprintf(stderr, "threads[%d] = %d must be no more than %d, changing to %d.\n", i, t,
                   tmax, tmax);
      t = tmax;
    }
    if (!std::has_single_bit(static_cast<unsigned>(t))) {
      const int P = static_cast<int>(std::bit_ceil(static_cast<unsigned>(t)));
      const int to = P - t > P / 4 ? P / 2 : P;
      std::fprintf(stderr, "threads[%d] = %d must be a power of two, changing to %d.\n", i, t, to);
      t = to;
    }
    g_thr[i] = t;
  }
  return 0;
}
