// The device kernels on the host. A block of the GPU launch is one unit of work for an
// OpenMP thread; inside a block, the code between two barriers of the GPU kernel is a loop
// over the block's thread numbers, and what a GPU thread keeps across a barrier lives in a
// small array indexed by thread number. The arithmetic is core/kernel_math.h, the same
// code the GPU runs, so the results are the same bit for bit.
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/kernel_math.h"
#include "core/kernels.h"
#include "core/host/carry_rows.h"
#include "core/host/clones.h"
#include "core/host/pool_edges.h"
#include "core/host/square_four.h"
#include "core/host/v4d.h"

double g_ttpinc[3];
int g_qn[2];

cudaError_t set_ttpinc(double big, double small) {
  const double v[2] = {big, small};
  return cudaMemcpyToSymbol(g_ttpinc, v, sizeof v, 0, cudaMemcpyHostToDevice);
}

cudaError_t set_qn(int qn) {
  return cudaMemcpyToSymbol(g_qn, &qn, sizeof qn, 0, cudaMemcpyHostToDevice);
}

namespace {

constexpr int carry_threads = 128;

// Below this many elements a launch runs on the calling thread: waking the pool costs more
// than the work, and with other processes on the machine the pool's barriers may wait for
// descheduled threads.
constexpr long parallel_min = 16384;


// Blocks are handed out in runs, several per thread, to whichever thread is free: on a
// shared machine a thread may be descheduled, and the others then take its runs instead
// of waiting at the join for its fixed share. Measured at 1M on 15 threads with the
// machine at load 18: carry best of 30 0.39-0.41 ms in runs against 0.39-0.52 ms with
// fixed shares; on 4 threads (4M) no difference beyond the noise.
constexpr int chunks_per_thread = 8;

// Runs body(b) for every block b, on the pool when `parallel`, else on this thread.
template <typename F>
void for_blocks(int blocks, bool parallel, F&& body) {
  tsan_release();
  const int chunk = std::max(1, blocks / (chunks_per_thread * omp_get_max_threads()));
#pragma omp parallel for schedule(dynamic, chunk) if (parallel)
  for (int b = 0; b < blocks; ++b) {
    tsan_acquire();
    body(b);
    tsan_release();
  }
  tsan_acquire();
}

// Raises *err to m with an atomic maximum (both are non-negative floats).
void atomic_max_err(float* err, float m) {
  std::atomic_ref<float> cell(*err);
  float cur = cell.load(std::memory_order_relaxed);
  while (m > cur && !cell.compare_exchange_weak(cur, m, std::memory_order_relaxed)) {
  }
}

// Pairs are squared four at a time (core/host/square_four.h), their roots shuffled into
// the same order. 256K, one thread, best of 200: square 0.31 ms with copies in pair order
// and a loop over 64 pairs, 0.19 ms so.
QM_CLONES void square_block(int b, int threads, int n, double* x, const double* ct) {
  const int quarter = n / 4;
  int i = b * threads;
  const int end = i + threads;
  if (i == 0) {
    square_point0(x[0], x[1]);
    square_middle(x[n / 2], x[n / 2 + 1]);
    i = 1;
  }
  // Pair i is point i at x + 2i and point N - i at x + n - 2i.
  for (; i + 4 <= end; i += 4) {
    v4d cv, sv;
    load4(cv, ct + i);
    load4(sv, ct + quarter - i - 3);
    alignas(32) double c[4], s[4];
    store4(c, __builtin_shufflevector(cv, cv, 0, 2, 1, 3));
    store4(s, __builtin_shufflevector(sv, sv, 3, 1, 2, 0));
    square_four(x + 2 * i, x + n - 2 * i, c, s);
  }
  // The last pairs of a block whose length is not a multiple of four.
  for (; i < end; ++i)
    square_pair(x[2 * i], x[2 * i + 1], x[n - 2 * i], x[n - 2 * i + 1], ct[i], ct[quarter - i]);
}

QM_CLONES void apply_weights_block(int b, double* x, const int* digits, const double* ttp,
                                   const unsigned* s) {
  // Staging: a_l, a_l/2, and per group c_k and the overflow word.
  double a[32], a_half[32], c[32];
  unsigned ov[32];
  for (int l = 0; l < 32; ++l) {
    a[l] = ttp[2 * l];
    a_half[l] = a[l] * 0.5;
    const int k = 32 * b + l;
    c[l] = ttp[64 + 2 * k];
    ov[l] = s[2 * k + 1];
  }
  for (int g = 0; g < 32; ++g) {
    for (int l = 0; l < 32; ++l) {
      const int j = 1024 * b + 32 * g + l;
      const double factor = digit_bit(ov[g], l) ? a_half[l] : a[l];
      x[j] = weight_digit(digits[j], c[g], factor);
    }
  }
}

// What every row of every carry block stages alike: a_l, a_l/2, b_l, 2 b_l, and the two
// digit widths as 2^W and 2^-W for the splits in doubles.
struct carry_consts {
  double a[32], a_half[32], bw[32], bw2[32];
  double scale[2], inv[2], bound;
  int qn;
};

void stage_carry_consts(const double* ttp, carry_consts& k) {
  for (int l = 0; l < 32; ++l) {
    k.a[l] = ttp[2 * l];
    k.a_half[l] = k.a[l] * 0.5;
    k.bw[l] = ttp[2 * l + 1];
    k.bw2[l] = k.bw[l] + k.bw[l];
  }
  k.qn = g_qn[0];
  k.scale[0] = ldexp(1.0, k.qn);
  k.scale[1] = ldexp(1.0, k.qn + 1);
  k.inv[0] = ldexp(1.0, -k.qn);
  k.inv[1] = ldexp(1.0, -k.qn - 1);
  k.bound = exact_carry_bound(k.qn);
}

// One row of 128 digits starting at digit `row` (a multiple of 128), its weighted values
// in xr (in place), with the running carry of its carry block; `block_start` when it is
// the block's first row, whose first two digits go to data[2b], data[2b + 1]. Raises
// worst to the row's largest error (E = 1; with E = 0, to 0.5 for an unmeasurable value).
// Inlined into each caller's clone, so every caller runs the same vector code.
template <int E, int R, typename C>
__attribute__((always_inline)) inline void carry_row(const carry_consts& k, double* xr, int row,
                                                     bool block_start, int b, int* digits,
                                                     int* data, const double* ttp,
                                                     const unsigned* s, C& running, int J,
                                                     int v, float& worst) {
  constexpr int groups = carry_threads / 32;
  double c[groups], d[groups];
  unsigned sz[groups], ov[groups];
  for (int l = 0; l < groups; ++l) {
    const int g = row / 32 + l;
    c[l] = ttp[64 + 2 * g];
    d[l] = ttp[65 + 2 * g];
    sz[l] = s[2 * g];
    ov[l] = s[2 * g + 1];
  }
  const int qn = k.qn;
  const double bound = k.bound;
  // A thread's values depend only on its own element and on the two carries of its left
  // neighbour, so the stages between the GPU kernel's barriers run as loops over the
  // row's threads, the neighbour's carries read one place back: the unweighting, the
  // rounding, the first and the second splits, the re-weighting. The rounding and the
  // splits run on integer-valued doubles (vectorised) whenever the row is in the range
  // where that is exact, else on 64-bit integers; both give the same digits and carries.
  // 256K, one thread, best of 200: 1.36 ms on 64-bit integers in thread order, 0.40 ms
  // so. The block's largest error is the largest over its threads.
  // Thread t's unweighted value, kept in y only where the error is measured.
  auto y_at = [&](int t) {
    const int g = t / 32, l = t % 32;
    return unweight(xr[t], k.bw[l], k.bw2[l], digit_bit(ov[g], l), d[g]);
  };
  alignas(64) double y[E == 1 ? carry_threads : 1], sc[carry_threads], iv[carry_threads];
  alignas(64) double h[carry_threads], dt[carry_threads];
  // Carries of thread t - 1 at index t; index 0 is the none of thread 0.
  alignas(64) double c1s[carry_threads + 1], c2s[carry_threads + 1];
  // Unweight, round and split once, noting first carries beyond the exact range (as
  // 64-bit integers, the width of the compare masks of doubles: no narrowing).
  int64_t outside = 0;
  for (int w = 0; w < groups; ++w) {
    const unsigned og = ov[w], sg = sz[w];
    const double dg = d[w];
    for (int l = 0; l < 32; ++l) {
      const int t = 32 * w + l;
      const bool big = digit_bit(sg, l);
      sc[t] = big ? k.scale[1] : k.scale[0];
      iv[t] = big ? k.inv[1] : k.inv[0];
      const double yt = unweight(xr[t], k.bw[l], k.bw2[l], digit_bit(og, l), dg);
      if constexpr (E == 1) y[t] = yt;
      c1s[t + 1] = first_carry_exact(round_exact(yt), sc[t], iv[t], h[t]);
      outside |= below_bound(c1s[t + 1], bound) ? 0 : 1;
    }
  }
  if constexpr (E == 1) {
    for (int t = 0; t < carry_threads; ++t) {
      const float e = round_error(y[t]);
      if (e > worst) worst = e;
    }
  }
  // The running carry into thread 0 and the shifted 2 at J, then the second split.
  const int tj = J >= row && J < row + carry_threads ? J - row : -1;
  outside |= below_bound(static_cast<double>(running), bound) ? 0 : 1;
  for (const int t : {0, tj}) {
    if (t < 0) continue;
    double V = round_exact(y_at(t));
    if (t == 0) V += static_cast<double>(running);
    if (t == tj) V -= v;
    c1s[t + 1] = first_carry_exact(V, sc[t], iv[t], h[t]);
    outside |= below_bound(c1s[t + 1], bound) ? 0 : 1;
  }
  c1s[0] = 0.0;
  c2s[0] = 0.0;
  for (int t = 0; t < carry_threads; ++t)
    c2s[t + 1] = second_carry_exact(h[t] + c1s[t], sc[t], iv[t], dt[t]);
  const double out = c2s[carry_threads] + c1s[carry_threads];
  outside |= below_bound(out, bound) ? 0 : 1;
  const bool exact = outside == 0;
  if (exact) {
    running = static_cast<C>(out);
    if (block_start) {
      data[2 * b] = static_cast<int>(dt[0]);
      data[2 * b + 1] = static_cast<int>(dt[1] + c2s[1]);
    }
  } else {
    // Both splits in 64-bit integers in thread order, the left neighbour's carries in
    // registers; the digits go to dt, with no carry left to add.
    C c1_left = 0;  // first and second carry of thread t - 1 (none for thread 0)
    C c2_left = 0;
    for (int t = 0; t < carry_threads; ++t) {
      const int W = qn + digit_bit(sz[t / 32], t % 32);
      const double yt = y_at(t);
      // Only this path sees unmeasurable values: they are never below the bound.
      if (E == 0 && unmeasurable(yt)) worst = 0.5f;
      int64_t V = round_digit(yt);
      if (t == 0) V += running;
      if (t == tj) V -= v;
      int64_t low;
      const C c1 = first_carry<C>(V, W, low);
      int64_t digit;
      const C c2 = static_cast<C>(second_carry(low + static_cast<int64_t>(c1_left), W, digit));
      digit += c2_left;
      dt[t] = static_cast<double>(digit);
      c2s[t] = 0.0;
      if constexpr (R == 1) digits[row + t] = static_cast<int>(digit);
      if (block_start && t < 2) data[2 * b + t] = static_cast<int>(digit);
      c1_left = c1;
      c2_left = c2;
    }
    // The carry out of the row: thread 127's second and first carries.
    running = add_carry<C>(c2_left, c1_left);
  }
  // The digit, balanced up to its left neighbour's second carry, and its weight for the
  // next step.
  for (int w = 0; w < groups; ++w) {
    const unsigned og = ov[w];
    const double cg = c[w];
    for (int l = 0; l < 32; ++l) {
      const int t = 32 * w + l;
      const double digit = dt[t] + c2s[t];
      xr[t] = reweight(digit, k.a[l], k.a_half[l], digit_bit(og, l), cg);
      if constexpr (R == 1) {
        if (exact) digits[row + t] = static_cast<int>(digit);
      }
    }
  }
}

// One carry block; returns the largest round-off error of its threads that exceeds
// maxerr (0 when none does); with E = 0, 0.5 when a value is unmeasurable, else 0.
template <int T, int E, int R, typename C>
QM_CLONES float carry_block(int b, int blocks, double* x, int* digits, int* data,
                            const double* ttp, const unsigned* s, C* carry, float maxerr,
                            int J, int v) {
  constexpr int L = 1 << T;
  carry_consts k;
  stage_carry_consts(ttp, k);
  C running = 0;
  float worst = 0.0f;
  for (int r = 0; r < L / carry_threads; ++r) {
    const int row = b * L + carry_threads * r;
    carry_row<E, R, C>(k, x + row, row, r == 0, b, digits, data, ttp, s, running, J, v, worst);
  }
  carry[(b + 1) % blocks] = running;
  return worst > maxerr ? worst : 0.0f;
}

// Rows of 128 digits, each the next row of its own carry block (see carry_rows.h).
template <int E, int R, typename C>
QM_CLONES float carry_rows_body(int T, double* x, int stride, int rows, int first, int pitch, C* running,
                                int* digits, int* data, C* carry, const double* ttp,
                                const unsigned* s, int J, int v, int blocks) {
  carry_consts k;
  stage_carry_consts(ttp, k);
  const int last = (1 << T) - carry_threads;
  float worst = 0.0f;
  for (int i = 0; i < rows; ++i) {
    const int row = first + i * pitch;
    const int b = row >> T;
    const int in_block = row & ((1 << T) - 1);
    if (in_block == 0) running[i] = 0;
    carry_row<E, R, C>(k, x + static_cast<size_t>(stride) * i, row, in_block == 0, b, digits, data, ttp, s,
                       running[i], J, v, worst);
    if (in_block == last) carry[(b + 1) % blocks] = running[i];
  }
  return worst;
}

template <int T, int E, int R, typename C>
void carry_launch(int blocks, double* x, int* digits, int* data, const double* ttp,
                  const unsigned* s, C* carry, float* err, float maxerr, int J, int v) {
  for_blocks(blocks, (long{blocks} << T) >= parallel_min, [&](int b) {
    const float worst =
        carry_block<T, E, R, C>(b, blocks, x, digits, data, ttp, s, carry, maxerr, J, v);
    if (worst > maxerr) atomic_max_err(err, worst);
  });
}

// Carry block i's first two digits with the carry into it, weighted, to x[0] and x[1];
// with digits, the digits to digits[0] and digits[1].
template <typename C>
inline void splice_one(int i, double inc_big, double inc_small, int qn, const int* data,
                       const C* carry, const double* ttp1, double* x, int* digits) {
  int big;
  double w, w1;
  splice_weights(ttp1[i], inc_big, inc_small, big, w, w1);
  C d0, d1;
  splice_digits<C>(data[2 * i], data[2 * i + 1], carry[i], qn + big, d0, d1);
  x[0] = w * static_cast<double>(d0);
  x[1] = w1 * static_cast<double>(d1);
  if (digits) {
    digits[0] = static_cast<int>(d0);
    digits[1] = static_cast<int>(d1);
  }
}

template <int R, typename C>
QM_CLONES void splice_block(int b, int threads, double* x, int* digits, int n, int half,
                            const int* data, const C* carry, const double* ttp1) {
  const double inc_big = g_ttpinc[0];
  const double inc_small = g_ttpinc[1];
  const int qn = g_qn[0];
  for (int t = 0; t < threads; ++t) {
    const int i = b * threads + t;
    const int64_t j = 2 * (static_cast<int64_t>(i) * half);
    if (j >= n) continue;
    splice_one<C>(i, inc_big, inc_small, qn, data, carry, ttp1, x + j, R == 1 ? digits + j : nullptr);
  }
}

template <int R, typename C>
void splice_launch(int blocks, int threads, double* x, int* digits, int n, int half,
                   const int* data, const C* carry, const double* ttp1) {
  // A splice thread is a few operations: only many thousands of them are worth a pool.
  for_blocks(blocks, long{blocks} * threads >= 4 * parallel_min, [&](int b) {
    splice_block<R, C>(b, threads, x, digits, n, half, data, carry, ttp1);
  });
}

// The device's weighting and carry kernels are written for blocks of exactly 128 threads
// (four warps; 128 + 1 shared carries): with any other block size they skip digits or
// run past their shared arrays, silently, where the host bodies would not notice. Such a
// launch gets a shape the stand-in refuses (no block), so that it fails here too.
int blocks_of_128(int blocks, int threads) { return threads == carry_threads ? blocks : 0; }

}  // namespace

// Each launch runs only when the stand-in accepts its shape and memory, as a device would
// (see qm_launch in runtime.h); a refused launch does nothing.
void square(int blocks, int threads, int n, double* x, const double* ct) {
  const qm_launch run(blocks, threads, {x, ct});
  if (!run) return;
  for_blocks(blocks, n >= parallel_min, [&](int b) { square_block(b, threads, n, x, ct); });
}

void apply_weights(int blocks, int threads, double* x, const int* digits, const double* ttp,
                   const unsigned* s) {
  const qm_launch run(blocks_of_128(blocks, threads), threads, {x, digits, ttp, s});
  if (!run) return;
  for_blocks(blocks, long{blocks} * 1024 >= parallel_min,
             [&](int b) { apply_weights_block(b, x, digits, ttp, s); });
}

// The block bodies assume the carry kernels' shape of 128 threads.
template <int T, int E, int R>
void rcb(int blocks, int threads, double* x, int* digits, int* data, const double* ttp,
         const unsigned* s, int* carry, float* err, float maxerr, int J, int v) {
  const qm_launch run(blocks_of_128(blocks, threads), threads,
                      {x, digits, data, ttp, s, carry, err});
  if (!run) return;
  carry_launch<T, E, R, int>(blocks, x, digits, data, ttp, s, carry, err, maxerr, J, v);
}

template <int T, int E, int R>
void rcbl(int blocks, int threads, double* x, int* digits, int* data, const double* ttp,
          const unsigned* s, long long* carry, float* err, float maxerr, int J, int v) {
  const qm_launch run(blocks_of_128(blocks, threads), threads,
                      {x, digits, data, ttp, s, carry, err});
  if (!run) return;
  carry_launch<T, E, R, long long>(blocks, x, digits, data, ttp, s, carry, err, maxerr, J, v);
}

template <typename C>
float carry_rows(int T, int E, int R, double* x, int stride, int rows, int first, int pitch, C* running,
                 int* digits, int* data, C* carry, const double* ttp, const unsigned* s, int J,
                 int v, int blocks) {
  auto* f = R ? &carry_rows_body<1, 1, C> : E ? &carry_rows_body<1, 0, C> : &carry_rows_body<0, 0, C>;
  return f(T, x, stride, rows, first, pitch, running, digits, data, carry, ttp, s, J, v, blocks);
}
template float carry_rows<int>(int, int, int, double*, int, int, int, int, int*, int*, int*, int*,
                               const double*, const unsigned*, int, int, int);
template float carry_rows<long long>(int, int, int, double*, int, int, int, int, long long*, int*,
                                     int*, long long*, const double*, const unsigned*, int, int,
                                     int);

template <typename C>
void splice_rows(int rows, int b0, int b_step, int half, double* x, int stride, int* digits,
                 const int* data, const C* carry, const double* ttp1) {
  const double inc_big = g_ttpinc[0];
  const double inc_small = g_ttpinc[1];
  const int qn = g_qn[0];
  for (int r = 0; r < rows; ++r) {
    const int i = b0 + r * b_step;
    const int64_t j = 2 * (static_cast<int64_t>(i) * half);
    splice_one<C>(i, inc_big, inc_small, qn, data, carry, ttp1, x + static_cast<size_t>(stride) * r,
                  digits ? digits + j : nullptr);
  }
}
template void splice_rows<int>(int, int, int, int, double*, int, int*, const int*, const int*,
                               const double*);
template void splice_rows<long long>(int, int, int, int, double*, int, int*, const int*,
                                     const long long*, const double*);

template <int R>
void splice(int blocks, int threads, double* x, int* digits, int n, int half, const int* data,
            const int* carry, const double* ttp1) {
  const qm_launch run(blocks, threads, {x, digits, data, carry, ttp1});
  if (!run) return;
  splice_launch<R, int>(blocks, threads, x, digits, n, half, data, carry, ttp1);
}

template <int R>
void splicel(int blocks, int threads, double* x, int* digits, int n, int half,
             const int* data, const long long* carry, const double* ttp1) {
  const qm_launch run(blocks, threads, {x, digits, data, carry, ttp1});
  if (!run) return;
  splice_launch<R, long long>(blocks, threads, x, digits, n, half, data, carry, ttp1);
}

QM_INSTANTIATE_KERNELS()

void copy_kernel(int blocks, int threads, double* area, int n, int from, int to) {
  const qm_launch run(blocks, threads, {area});
  if (!run) return;
  for_blocks(blocks, long{blocks} * threads >= parallel_min, [&](int b) {
    const int64_t first = int64_t{b} * threads;
    for (int t = 0; t < threads; ++t) copy_element(area, n, from, to, first + t);
  });
  // Test seam of the host stand-in, see runtime.h; a load and a test when unset.
  qm_fault_memory(area + int64_t{to} * n, static_cast<size_t>(blocks) * threads);
}

void compare_kernel(int blocks, int threads, const double* a, const double* b, int* errors) {
  const qm_launch run(blocks, threads, {a, b, errors});
  if (!run) return;
  for_blocks(blocks, long{blocks} * threads >= parallel_min, [&](int blk) {
    const int64_t first = int64_t{blk} * threads;
    int found = 0;
    for (int t = 0; t < threads; ++t) found += element_differs(a[first + t], b[first + t]);
    // As on the device, a block without mismatches leaves the counter alone.
    if (found) std::atomic_ref<int>(*errors).fetch_add(found, std::memory_order_relaxed);
  });
}

// Every host kernel is asked for, as the GPU build asks for its kernels: the stand-in has
// an image for each unless a test injects "noimage".
cudaError_t kernel_limits(qm_kernel_limits* out) {
  cudaFuncAttributes a;
  auto ask = [&](const void* kernel, int& limit) {
    const cudaError_t e = qm_func_attributes(&a, kernel);
    if (e == cudaSuccess) limit = std::min(limit, a.maxThreadsPerBlock);
    return e;
  };
  *out = {1024, 1024, 1024, 1024, 1024};
  for (const auto& [kernel, limit] :
       {std::pair{reinterpret_cast<const void*>(&square), &out->square},
        {reinterpret_cast<const void*>(&apply_weights), &out->weights},
        {reinterpret_cast<const void*>(&rcb<10, 1, 1>), &out->carry},
        {reinterpret_cast<const void*>(&splice<1>), &out->splice},
        {reinterpret_cast<const void*>(&copy_kernel), &out->memtest},
        {reinterpret_cast<const void*>(&compare_kernel), &out->memtest}})
    if (const cudaError_t e = ask(kernel, *limit); e != cudaSuccess) return e;
  return cudaSuccess;
}
