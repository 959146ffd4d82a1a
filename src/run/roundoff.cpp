#include "run/roundoff.h"

#include <cstdio>
#include <cstdlib>

#include "base/settings.h"
#include "core/square.h"

namespace {

// The next longer length when there is one: at the longest, repeating the set-up would
// fail again for ever, and whether that ends the process is the caller's choice.
int raise_fft_length() {
  if (g_fftlen >= g_ubi) return QM_RO_LONGEST;
  ++g_fftlen;
  return 1;
}

}  // namespace

int round_off_test(int q, int n, int* j, int* offset) {
  // 1. Remember what the test changes; measure at every squaring.
  const int saved_ei = g_ei;
  int local_offset = *offset;
  std::printf("Running careful round off test for 1000 iterations.\n");
  std::printf("If average error > 0.25, or maximum error > 0.35,\n");
  std::printf("the test will restart with a longer FFT.\n");
  std::fflush(nullptr);
  g_ei = 1;

  float sum = 0.0f, block_max = 0.0f, overall_max = 0.0f;
  // 2. Nothing to square when the test is already past its last iteration.
  if (q - 2 >= *j) {
    // 3. Squaring c is iteration *j + c - 1; the last one leaves the integer digits.
    for (int c = 1;; ++c) {
      float m = 0.0f;
      const float e = lucas_square(q, n, *j + c - 1, q - 1, &local_offset, &m,
                                   c == 1000 ? QM_SQ_FULL : QM_SQ_READ);
      // A failed device has lost its memory: not even the error cell may be reset.
      if (e < 0.0f) {
        g_ei = saved_ei;
        return QM_RO_DEVICE;
      }
      if (e > block_max) block_max = e;
      if (e > overall_max) overall_max = e;
      sum += e;
      reset_err(&m, 0.0f);
      // At long lengths the 1000 squarings take minutes; a quit is not kept waiting.
      if (g_qu) {
        g_ei = saved_ei;
        return QM_RO_QUIT;
      }
      // An error that is not a number means the transform is broken: fail, as for a
      // large one. 0.35f itself is below the double 0.35 and passes.
      if (!(static_cast<double>(e) <= 0.35)) {
        std::printf("Iteration = %d < 1000 && err = %5.5f > 0.35, increasing n from %dK\n",
                    c - 1, e, n / 1024);
        g_ei = saved_ei;
        return raise_fft_length();
      }
      if (c - 1 != 0 && (c - 1) % 100 == 0) {
        std::printf("Iteration  %d, average error = %5.5f, max error = %5.5f\n", c - 1,
                    sum / static_cast<float>(c - 1), block_max);
        block_max = 0.0f;
      }
      if (c == 1000 || *j + c > q - 2) break;
    }
  }
  // 4. Over 1000 even when fewer squarings were made.
  const float average = sum / 1000.0f;
  // 5. Too large on average, or a device returning nonsense.
  if (average > 0.25f) {
    std::printf("Iteration 1000, average error = %5.5f > 0.25 (max error = %5.5f), "
                "increasing FFT length and restarting\n",
                average, block_max);
    g_ei = saved_ei;
    return raise_fft_length();
  }
  if (average < 0.0f) {
    std::fflush(stdout);
    std::fprintf(stderr, "Something's gone terribly wrong! Avgerr = %5.5f < 0 !\n", average);
    std::exit(2);
  }
  // 6. Passed: the squarings count as the first iterations of the test.
  std::printf("Iteration 1000, average error = %5.5f <= 0.25 (max error = %5.5f), "
              "continuing test.\n",
              average, overall_max);
  *offset = local_offset;
  *j += 1000;
  g_ei = saved_ei;
  return 0;
}
