#include "residue/results.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "core/layout.h"
#include "device/checks.h"
#include "device/fft_lengths.h"
#include "residue/checkpoint.h"
#include "residue/digits.h"
#include "residue/progress.h"
#include "run/settings.h"
#include "work/lock.h"

void write_result(int q, int n, int offset, int* host, uint64_t total_microseconds,
                  const timeval& mark) {
  timeval now{};
  gettimeofday(&now, nullptr);  // before waiting for the lock

  // Before the lock: a failed read must not leave the results file locked.
  cudaSafeCall(readBack(host, g_xint, sizeof(int) * static_cast<size_t>(n)));
  const uint64_t residue = find_residue(host, q, n, offset);

  std::FILE* f = fopen_and_lock(g_RESULTSFILE, "a");
  if (!f) {
    std::fprintf(stderr, "Cannot write results to %s\n\n", g_RESULTSFILE);
    std::exit(1);
  }
  if (residue != 0) {
    printbits(residue, q, n, offset, f, 1);
  } else {
    std::printf("M( %d )P, n = %dK, %s", q, n / 1024, program);
    std::fprintf(f, "M( %d )P, offset = %d, n = %dK, %s", q, offset, n / 1024, program);
  }

  const int64_t since_mark = (int64_t{now.tv_sec} - mark.tv_sec) * 1000000 +
                             (int64_t{now.tv_usec} - mark.tv_usec);
  const uint64_t total = total_microseconds + static_cast<uint64_t>(since_mark);
  std::printf(", estimated total time = ");
  print_time_from_seconds(static_cast<unsigned>(total / 1000000), nullptr, 0);
  std::printf("\n\n");

  if (g_AID[0] != '\0' && strncasecmp(g_AID, "N/A", 3) != 0) {
    std::fprintf(f, ", AID: %s\n", g_AID);
  } else {
    std::fprintf(f, "\n");
  }
  if (unlock_and_fclose(f) != 0) {
    std::fprintf(stderr, "Cannot write results to %s\n\n", g_RESULTSFILE);
    std::exit(1);
  }
  std::fflush(stdout);

  if (residue != 0) rm_checkpoint(q);
  g_fft_count = 0;
  std::printf("\n\n");
}
