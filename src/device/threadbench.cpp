/*
 * Times the kernels of one squaring iteration to find the fastest thread counts or to show where
 * the time goes. With a positive start, threadbench runs thread_search, which for each length
 * first picks the squaring count, then the splice count with that choice held, and appends the
 * winners to the file that check_threads reads. With a start of 0 it hands over to
 * kernel_percentages, which runs either breakdown, where stage times are subtracted from one
 * another, or the endless transform_loop. All three work on the global arrays and plan, so
 * bench_alloc and cufftPlan1d must come before any timing.
 */
#include "device/threadbench.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/checks.h"
#include "base/settings.h"
#include "core/fft_lengths.h"
#include "core/kernels.h"
#include "core/layout.h"
#include "device/cufftbench.h"
#include "device/device.h"
#include "device/device_files.h"
#include "device/threads.h"
#include "work/durable.h"
#include "work/lock.h"

namespace {

// 2097151, the largest K value whose length k * 1024 still fits an int.
constexpr int max_k = INT_MAX / 1024;
constexpr int max_candidates = 10;
// An accumulator at or above this counts as not measured.
constexpr float unmeasured = 1000000.0f;

// One line of the thread file: length in K, squaring threads, splice threads, milliseconds.
struct thread_record {
  int k, ts, tp;
  float ms;
};

// Here a device fault ends the process: there is nothing to compare a re-measurement with.
float timed_batch(cudaEvent_t start, cudaEvent_t stop, int k, int ts, int tp) {
  float ms = 0;
  cudaSafeCall(time_batch(start, stop, k, ts, tp, &ms));
  return ms;
}

// The candidate with the smallest accumulator above 0 and below `unmeasured` among
// [first, last); the first wins a tie, and `best` stays when none qualifies.
int best_candidate(const float* acc, int first, int last, int best) {
  float smallest = unmeasured;
  for (int c = first; c < last; ++c) {
    // A skipped candidate keeps an accumulator of 0 and is passed over here: {0, 5.2, 4.8, 4.8}
    // selects index 2.
    if (acc[c] > 0 && acc[c] < smallest) {
      smallest = acc[c];
      best = c;
    }
  }
  return best;
}

// 32, 64, ... up to the device's block limit, at most ten.
int thread_candidates(int* t) {
  int count = 0;
  // The count == 0 test lets 32 in whatever the device limit, so callers have at least one entry
  // to index. A limit of 1024 gives six: 32, 64, 128, 256, 512, 1024.
  for (int v = 32; count < max_candidates && (count == 0 || v <= g_dev.maxThreadsPerBlock); v *= 2)
    t[count++] = v;
  return count;
}

void thread_search(int start, int end, int passes, int mode) {
  // 1.
  if (start == end)
    std::printf("Thread bench, testing various thread sizes for fft %dK, doing %d passes.\n",
                end, passes);
  else
    std::printf("Thread bench, testing various thread sizes for ffts %dK to %dK, doing %d "
                "passes.\n", start, end, passes);
  std::fflush(nullptr);

  // 2.
  bench_alloc(end * 1024);
  cudaEvent_t ev_start, ev_stop;
  bench_events(&ev_start, &ev_stop);
  int threads[max_candidates];
  const int C = thread_candidates(threads);
  // The flags narrow only the squaring candidates. With six candidates and both flags set, indices
  // 1 to 4 are timed, that is 64 to 512.
  const int sq_first = (mode & QM_TB_NO_32) ? 1 : 0;
  const int sq_last = (mode & QM_TB_NO_MAX) ? C - 1 : C;
  const int tp_fixed = threads[C > 2 ? 2 : C - 1];  // 128 on every device that has it
  const long long grid = g_dev.maxGridSize[0];

  // 3. The walk starts at the first table length of at least start K.
  g_fft_count = init_device_ffts(start * 1024);
  // An index equal to the table's length means "past the end"; it stays so when no entry reaches
  // the start.
  int position = g_fft_count;
  int n = start * 1024;
  if (g_fft_count > 0 && g_ffts[g_fft_count - 1] >= start * 1024) {
    int request = start * 1024;
    // The call also replaces request, which goes in as a length and comes back as an index into
    // g_ffts.
    n = choose_fft_length(0, &request);
    position = request;
  }
  const bool walk_table = mode & QM_TB_TABLE;
  // INT_MAX is above any end * 1024 that threadbench lets through, so the loop below is not
  // entered.
  if (walk_table && position >= g_fft_count) n = INT_MAX;  // nothing at or above start

  std::vector<thread_record> records;
  float acc[max_candidates] = {};
  int best_ts = 0, best_tp = 0;
  // 4.
  while (n <= end * 1024) {
    const int k = n / 1024;
    // The carry kernel takes one block per K, as in run_stage, so k itself must fit the grid
    // limit.
    if (isReasonable(k) <= 1 && k <= grid) {
      // The n doubles are taken in pairs as n / 2 complex points. The plan fits this length only
      // and is destroyed before the next one is made.
      cufftSafeCall(cufftPlan1d(&g_plan, n / 2, CUFFT_Z2Z, 1));
      // b. Squaring threads, with the splice kernel at 128.
      for (int c = sq_first; c < sq_last; ++c) {
        const int ts = threads[c];
        // The squaring launch needs a whole number of blocks within the grid limit. A length of
        // 3072 with 512 threads is skipped, since 2048 does not divide it; so is 16384K with 32
        // threads on a grid of 65535, as it needs 131072 blocks.
        if (n % (4 * ts) != 0 || n / (4 * ts) > grid) continue;
        for (int p = 0; p < passes; ++p) acc[c] += timed_batch(ev_start, ev_stop, k, ts, tp_fixed);
        if (!(mode & QM_TB_QUIET))
          std::printf("fft = %dK, ave time = %7.4f ms, square: %4d, splice: %4d\n", k,
                      static_cast<double>(acc[c] / static_cast<float>(passes)), ts, tp_fixed);
        std::fflush(nullptr);
      }
      best_ts = best_candidate(acc, 0, C, best_ts);
      // The splice timing below adds into the same array, so the squaring sums must go first.
      for (float& a : acc) a = 0;
      // c. Splice threads, with the best squaring count.
      const int ts = threads[best_ts];
      for (int c = 0; c < C; ++c) {
        const int tp = threads[c];
        for (int p = 0; p < passes; ++p) acc[c] += timed_batch(ev_start, ev_stop, k, ts, tp);
        if (!(mode & QM_TB_QUIET))
          std::printf("fft = %dK, ave time = %7.4f ms, square: %4d, splice: %4d\n", k,
                      static_cast<double>(acc[c] / static_cast<float>(passes)), ts, tp);
        std::fflush(nullptr);
      }
      best_tp = best_candidate(acc, 0, C, best_tp);
      // Taken before the accumulators are cleared on the next line.
      const float best_time = acc[best_tp] / static_cast<float>(passes);
      for (float& a : acc) a = 0;
      // d.
      cufftSafeCall(cufftDestroy(g_plan));
      std::printf("fft = %dK, min time = %7.4f ms, square: %4d, splice: %4d\n", k,
                  static_cast<double>(best_time), ts, threads[best_tp]);
      if (!(mode & QM_TB_QUIET)) std::printf("\n");
      records.push_back({k, ts, threads[best_tp], best_time});
      if (walk_table) ++position;
    } else if (walk_table) {
      // A table entry that is not timed must still be stepped over, or the walk would stay on it
      // for ever.
      ++position;
    }
    // e.
    if (walk_table) n = position < g_fft_count ? g_ffts[position] : INT_MAX;
    else n = n > INT_MAX - 1024 ? INT_MAX : n + 1024;
    // Set when the table is used up or when another 1024 would overflow an int.
    if (n == INT_MAX) break;
  }

  // 5.
  free_gpu(0);
  cudaSafeCall(cudaEventDestroy(ev_start));
  cudaSafeCall(cudaEventDestroy(ev_stop));

  // 6. Appended: a later test takes the last line for its length.
  char name[QM_DEVICE_FILE];
  device_file_name(name, "threads.txt");
  FILE* f = fopen_and_lock(name, "a+");
  if (!f) return;
  // Whole lines or none (a full disk): a later test would take a count cut short for its
  // length, and the next run's first line would be glued on.
  std::string lines;
  for (const thread_record& r : records) {
    // Enough for the longest line: at most 7 digits of length, two thread counts and a time below
    // `unmeasured`.
    char line[64];
    std::snprintf(line, sizeof line, "%5d %4d %4d %10.5f\n", r.k, r.ts, r.tp,
                  static_cast<double>(r.ms));
    lines += line;
  }
  const int err = append_whole(f, lines, false);
  const bool written = err == 0;
  // The close stands first in the condition so that the lock is released even after a failed
  // append. The append's own error is preferred in the message, as errno may by then belong to the
  // close.
  if (unlock_and_fclose(f) != 0 || !written)
    std::fprintf(stderr, "Cannot write %s: %s\n", name, std::strerror(err != 0 ? err : errno));
}

// The cumulative stages of the breakdown: 0 carry, 1 + splice, 2 + square, 3 + transforms.
void run_stage(int stage, int k, int ts, int tp) {
  const int n = k * 1024;
  if (stage == 3) {
    // A false return is turned into a transform failure, so that cufftSafeCall deals with it like
    // any other.
    if (!bench_iteration(k, ts, tp, 0.0f)) cufftSafeCall(CUFFT_EXEC_FAILED);
    return;
  }
  // The kernels run in the order of a real iteration, squaring, carry, splice, and each stage adds
  // one to those of the stage before. That lets breakdown find a kernel's cost by subtraction.
  if (stage == 2) square(n / (4 * ts), ts, n, g_x, g_ct);
  rcb<10, 0, 0>(k, 128, g_x, nullptr, g_data, g_ttp, g_s, g_carry, g_err, 0.0f, 0, 0);
  // The block count is rounded up so that a remainder gets a block too: k = 1000 with 128 threads
  // gives 1127 / 128 = 8.
  if (stage >= 1) splice<0>((k + tp - 1) / tp, tp, g_x, nullptr, n, 512, g_data, g_carry, g_ttp2);
}

void breakdown(int k, int passes) {
  const int n = k * 1024;
  // 1.
  bench_alloc(n);
  cudaEvent_t ev_start, ev_stop;
  bench_events(&ev_start, &ev_stop);
  cufftSafeCall(cufftPlan1d(&g_plan, n / 2, CUFFT_Z2Z, 1));
  // Must come before g_thr is read: it settles both counts from the thread file and the device
  // limits.
  init_threads(n);
  const int ts = g_thr[0], tp = g_thr[1];

  // 2-3. Measurements A and B of every stage.
  float A[4] = {}, B[4] = {};
  // The list holds pointers to the two arrays, so the sums land in A and B themselves. All of A is
  // measured before B, and the gap between the two columns shows how far the timings repeat.
  for (float* m : {A, B}) {
    for (int stage = 0; stage < 4; ++stage) {
      for (int p = 0; p < passes; ++p) {
        cudaSafeCall(cudaEventRecord(ev_start, nullptr));
        for (int i = 0; i < QM_BENCH_BATCH; ++i) run_stage(stage, k, ts, tp);
        cudaSafeCall(cudaEventRecord(ev_stop, nullptr));
        // The launches are asynchronous; the elapsed time can be read only once the device has
        // reached the stop event.
        cudaSafeCall(launch_status(cudaEventSynchronize(ev_stop)));
        float ms = 0;
        cudaSafeCall(cudaEventElapsedTime(&ms, ev_start, ev_stop));
        // Sums the milliseconds per iteration over the passes; the division by the pass count
        // comes at printing.
        m[stage] += ms / QM_BENCH_BATCH;
      }
    }
  }

  // 4.
  cudaSafeCall(cudaEventDestroy(ev_start));
  cudaSafeCall(cudaEventDestroy(ev_stop));
  free_gpu(1);

  // 5.
  const double p = passes;
  auto d = [](float x) { return static_cast<double>(x); };
  std::printf("Total time: %11.5f, %8.5f, %6.2f\n", d(A[3]) / p, d(B[3]) / p, 100.0);
  std::printf("RCB Kernel: %11.5f, %8.5f, %6.2f\n", d(A[0]) / p, d(B[0]) / p,
              100.0 * d(A[0]) / d(A[3]));
  // Each kernel's cost is its stage minus the one before. Stage times of 2, 2.5, 4 and 10 ms give
  // 20% carry, 5% splice, 15% squaring and 60% transforms, which add up to 100. The shares come
  // from A alone.
  std::printf("Splice Kernel: %8.5f, %8.5f, %6.2f\n", d(A[1] - A[0]) / p, d(B[1] - B[0]) / p,
              100.0 * d(A[1] - A[0]) / d(A[3]));
  std::printf("Mult Kernel: %10.5f, %8.5f, %6.2f\n", d(A[2] - A[1]) / p, d(B[2] - B[1]) / p,
              100.0 * d(A[2] - A[1]) / d(A[3]));
  std::printf("FFTs: %17.5f, %8.5f, %6.2f\n", d(A[3] - A[2]) / p, d(B[3] - B[2]) / p,
              100.0 * d(A[3] - A[2]) / d(A[3]));
  std::fflush(nullptr);
}

[[noreturn]] void transform_loop(int k, int mode) {
  const int n = k * 1024;
  const bool timed = mode & 1;
  // Bit 0 is the timing flag and the rest is the interval, which is therefore even: mode 1001
  // means timed, with a line every 1000 transforms.
  const int interval = mode & ~1;
  // 1.
  bench_alloc(n);
  cudaEvent_t ev_start, ev_stop;
  bench_events(&ev_start, &ev_stop);
  cufftSafeCall(cufftPlan1d(&g_plan, n / 2, CUFFT_Z2Z, 1));
  // Recorded once only, so each later reading spans all transforms since the start, and dividing
  // by g gives the average over the whole run.
  if (timed) cudaSafeCall(cudaEventRecord(ev_start, nullptr));
  auto* points = reinterpret_cast<cufftDoubleComplex*>(g_x);
  // 2. Stopped from outside only.
  for (long long g = 1;; ++g) {
    cufftSafeCall(cufftExecZ2Z(g_plan, points, points, CUFFT_INVERSE));
    if (g % interval == 0) {
      char when[64];
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      std::strftime(when, sizeof when, "%D ", &local);
      std::printf("%s", when);
      std::strftime(when, sizeof when, "%T ", &local);
      std::printf("%s", when);
      std::printf("Iteration %lld", g);
      if (timed) {
        cudaSafeCall(cudaEventRecord(ev_stop, nullptr));
        cudaSafeCall(launch_status(cudaEventSynchronize(ev_stop)));
        float ms = 0;
        cudaSafeCall(cudaEventElapsedTime(&ms, ev_start, ev_stop));
        const double average = static_cast<double>(ms) / static_cast<double>(g);
        std::printf(", Average iteration time =  %0.5f, Total time = %0.1f\n", average,
                    static_cast<double>(g) * average);
      } else {
        std::printf("\n");
      }
      // The loop has no end, so lines left in the buffer might not be seen when output goes to a
      // file or pipe.
      std::fflush(nullptr);
    } else if (timed && g % 100 != 0) {
      report_sync_error(launch_status(cudaDeviceSynchronize()), __FILE__, __LINE__);
    }
  }
}

}  // namespace

void kernel_percentages(int k, int passes, int mode) {
  if (k < 1 || k > max_k) bench_refuse("The fft length of the thread benchmark, %dK, must lie "
                                 "between 1K and 2097151K.\n", k);
  if (passes < 0) bench_refuse("The thread benchmark needs a pass count of at least 0, not %d.\n", passes);
  if (passes > 0) {
    breakdown(k, passes);
    return;
  }
  // Modes 0 and 1 leave an interval of 0, by which transform_loop would take a remainder. Mode 3
  // is accepted as a timed interval of 2.
  if ((mode & ~1) < 2)
    bench_refuse("The transform loop needs an interval of at least 2 (mode %d).\n", mode);
  transform_loop(k, mode);
}

void threadbench(int start, int end, int passes, int mode, int) {
  if (start < 0) bench_refuse("The first fft length of the thread benchmark must not be negative, "
                        "not %dK.\n", start);
  // Here `end` is the single length to study, and 0 passes is a valid request for the endless
  // loop, so the search's own checks come only after this branch.
  if (start == 0) {
    kernel_percentages(end, passes, mode);
    return;
  }
  // Together with start <= end, this bound keeps both start * 1024 and end * 1024 within an int in
  // thread_search.
  if (end < start || end > max_k)
    bench_refuse("The last fft length of the thread benchmark, %dK, must lie between the first "
           "one and 2097151K.\n", end);
  if (passes < 1) bench_refuse("The thread benchmark needs at least 1 pass, not %d.\n", passes);
  thread_search(start, end, passes, mode);
}
