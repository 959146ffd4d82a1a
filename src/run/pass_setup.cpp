#include "run/pass_setup.h"

#include <cstdio>
#include <cstdlib>

#include "base/settings.h"
#include "core/fft_lengths.h"
#include "core/layout.h"
#include "device/device_files.h"
#include "device/threads.h"
#include "residue/checkpoint.h"
#include "residue/digits.h"

int* init_lucas(unsigned* record, int q, int* n, int* j, int* offset, uint64_t* total_time,
                uint64_t* time_adj, unsigned* iter_adj) {
  const int W = checkpoint_residue_words(q);  // (q + 31) / 32 overflows near 2^31
  // 1. What the record holds.
  const int stored_n = static_cast<int>(record[W + 1]);
  *j = static_cast<int>(record[W + 2]);
  *offset = static_cast<int>(record[W + 3]);
  const uint64_t total = static_cast<uint64_t>(record[W + 4]) * 32768;
  if (total_time) *total_time = total;
  if (time_adj) *time_adj = static_cast<uint64_t>(record[W + 5]) * 32768;
  if (iter_adj) *iter_adj = record[W + 6];
  // 2. The length table.
  // 0 asks for no length only before the table is built: within a test it is the index
  // of the table's first length (key f, the way back from a longer length).
  if (g_fftlen == 0 && g_fft_count == 0) g_fftlen = stored_n;
  if (g_fft_count == 0) g_fft_count = init_device_ffts(g_fftlen);
  if (g_fft_count == 0) return nullptr;  // a quit ended the wait for the length file
  // 3. The length for q.
  *n = choose_fft_length(q, &g_fftlen);
  if (*n != stored_n) {
    record[W + 1] = static_cast<unsigned>(*n);
    if (time_adj) *time_adj = total;
    if (*j > 1 && iter_adj) *iter_adj = static_cast<unsigned>(*j);
  }
  // 4. Thread counts.
  if (init_threads(*n) != 0) return nullptr;  // a quit, likewise
  // 5. Host digits, device arrays, tables.
  int* x_int = static_cast<int*>(std::calloc(static_cast<size_t>(*n), sizeof(int)));
  if (!x_int) {
    std::fprintf(stderr, "Cannot allocate the %d digits of the residue.\n", *n);
    std::exit(-1);
  }
  alloc_gpu_mem(*n);
  write_gpu_data(q, *n);
  // 6. A resumed residue, unpacked with the length in use now.
  if (stored_n != 0) {
    unpack_bits(x_int, record, q, *n);
    balance_digits(x_int, q, *n);
  }
  // 7. Into g_x.
  init_x(x_int, record, q, *n, offset);
  return x_int;
}
