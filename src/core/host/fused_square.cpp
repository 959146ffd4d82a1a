// The four-step squaring step. The n/2 complex points are R rows of M points, point
// p = M * row + column. With sign +1 throughout and k = kr + R * kc:
//   pass 1, columns: R-point transforms of every column, then x[kr][c] *= w^(kr * c),
//           w = e^(2 pi i / (n/2)); row kr, column kc then holds frequency kr + R * kc
//           after the row transform of pass 2;
//   pass 2, row pairs kr and R - kr: M-point transforms, the pointwise squaring of the
//           frequency pairs (k, n/2 - k), which lie in rows kr and R - kr, M-point
//           transforms again and the twiddle w^(kr * c) once more, since the second
//           transform has the same sign;
//   pass 3, columns: R-point transforms, which give the points in their natural order,
//           then the carries of those columns' digits, re-weighting and the store.
// Pass 3 takes 64 columns at a time: each row of them is one 128-digit row of a carry
// block, and a thread takes whole carry blocks (strips of L/2 columns), so every carry
// chain runs as in rcb, row after row within its block, on one thread.
#include "core/host/fused_square.h"

#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/host/carry_rows.h"
#include "core/host/clones.h"
#include "core/host/fftw_plans.h"
#include "core/host/pool_edges.h"
#include "core/kernel_math.h"
#include "core/layout.h"

int g_host_transform = -1;

namespace {

// Columns per block of the column passes: one 128-digit carry row per matrix row.
constexpr int cols = 64;

// Below this length FFTW's single plan is the faster on one thread. Medians of 3,
// interleaved, ms per step, four-step / reference, 1 thread: 128K 1.07 / 0.91, 512K
// 4.45 / 4.20, 768K 8.27 / 7.18, 1024K 10.07 / 13.93; 8 threads: 128K 0.32 / 0.26,
// 512K 0.81 / 0.95, 1024K 1.64 / 3.50 (load 7-8 on 15 cores).
constexpr long long min_length = 1 << 20;

// Host memory aligned for the plans (all arrays of one plan shape share an alignment).
struct free_delete {
  void operator()(double* p) const { std::free(p); }
};
using doubles = std::unique_ptr<double[], free_delete>;

doubles alloc_doubles(size_t count) {
  const size_t bytes = (sizeof(double) * count + 63) / 64 * 64;
  return doubles(static_cast<double*>(std::aligned_alloc(64, bytes)));
}

struct plan_owner {
  fftw_plan p = nullptr;
  plan_owner() = default;
  plan_owner(const plan_owner&) = delete;
  plan_owner& operator=(const plan_owner&) = delete;
  ~plan_owner() {
    if (p) fftw_destroy_plan(p);
  }
};

struct fused_state {
  int n = 0, N = 0, R = 0, M = 0, T = 0;
  plan_owner column, row;  // R points x 64 columns (stride 64); one row of M points
  // w^a (a < M) and w^(M b) (b < R), complex, in long double: their product, the root
  // at the start of each block of 64 columns, is then rounded once.
  std::vector<long double> lo, hi;
  doubles step;            // w^(r d), r < R, d < 64, the twiddles within a block: per r
                           // 64 real parts, then 64 imaginary parts
  doubles half_lo, half_hi;  // e^(i pi c / M) (c < M/2) and e^(i pi r / N) (r < R)
  int threads = 1;
  std::vector<doubles> work;                    // per thread: R x 64 complex
  std::vector<doubles> rows;                    // per thread: 2 M complex
  std::vector<std::vector<long long>> running;  // per thread: one carry per row
  std::vector<std::vector<int>> running32;
};

// (cos, sin) of 2 pi * num / den in long double, and rounded to double.
void unit_root_long(long long num, long long den, long double* out) {
  const long double pi2 = 6.283185307179586476925286766559L;
  const long double a = pi2 * static_cast<long double>(num) / static_cast<long double>(den);
  out[0] = cosl(a);
  out[1] = sinl(a);
}

void unit_root(long long num, long long den, double* out) {
  long double w[2];
  unit_root_long(num, den, w);
  out[0] = static_cast<double>(w[0]);
  out[1] = static_cast<double>(w[1]);
}

// R rows of M points for N = n/2: M a multiple of L/2 (a carry block never crosses a row)
// and of 64, 2 <= R <= 512 (the column block stays within 512 KiB), M closest to 8192 (a
// row pair in L2; the prototype's choice), the longer M on a tie.
bool choose_shape(long long n, int* rows, int* length) {
  if (n < 1024 || n % 1024 || n > (1LL << 30)) return false;
  const long long N = n / 2;
  const long long half = (1LL << carry_block_log2(static_cast<int>(n))) / 2;
  long long best = 0;
  double best_d = 1e9;
  for (long long M = std::max<long long>(half, 64); M <= N / 2; M += half) {
    if (N % M || M % 64) continue;
    const long long R = N / M;
    if (R > 512) continue;
    const double d = std::fabs(std::log2(static_cast<double>(M) / 8192.0));
    if (d <= best_d) {
      best_d = d;
      best = M;
    }
  }
  if (!best) return false;
  *length = static_cast<int>(best);
  *rows = static_cast<int>(N / best);
  return true;
}

// The plans, root tables and work areas for length n; null when any cannot be made.
std::unique_ptr<fused_state> make_state(int n) {
  auto st = std::make_unique<fused_state>();
  if (!choose_shape(n, &st->R, &st->M)) return nullptr;
  st->n = n;
  st->N = n / 2;
  st->T = carry_block_log2(n);
  const int R = st->R, M = st->M, N = st->N;
  st->column.p = qm_plan_many(R, cols, cols, 1, FFTW_BACKWARD);
  st->row.p = qm_plan_many(M, 1, 1, M, FFTW_BACKWARD);
  if (!st->column.p || !st->row.p) return nullptr;
  st->step = alloc_doubles(2 * static_cast<size_t>(R) * cols);
  st->half_lo = alloc_doubles(static_cast<size_t>(M));
  st->half_hi = alloc_doubles(2 * static_cast<size_t>(R));
  if (!st->step || !st->half_lo || !st->half_hi) return nullptr;
  st->lo.resize(2 * static_cast<size_t>(M));
  st->hi.resize(2 * static_cast<size_t>(R));
  for (int a = 0; a < M; ++a) unit_root_long(a, N, &st->lo[2 * a]);
  for (int b = 0; b < R; ++b) unit_root_long(static_cast<long long>(M) * b, N, &st->hi[2 * b]);
  for (int r = 0; r < R; ++r) {
    double* row = &st->step[2 * static_cast<size_t>(r) * cols];
    for (int d = 0; d < cols; ++d) {
      double w[2];
      unit_root(static_cast<long long>(r) * d, N, w);
      row[d] = w[0];
      row[cols + d] = w[1];
    }
  }
  for (int c = 0; c < M / 2; ++c) unit_root(c, 2LL * M, &st->half_lo[2 * c]);
  for (int r = 0; r < R; ++r) unit_root(r, 2LL * N, &st->half_hi[2 * r]);
  st->threads = std::max(1, omp_get_max_threads());
  for (int t = 0; t < st->threads; ++t) {
    st->work.push_back(alloc_doubles(2 * static_cast<size_t>(R) * cols));
    st->rows.push_back(alloc_doubles(4 * static_cast<size_t>(M)));
    if (!st->work.back() || !st->rows.back()) return nullptr;
    st->running.emplace_back(static_cast<size_t>(R));
    st->running32.emplace_back(static_cast<size_t>(R));
  }
  return st;
}

std::map<int, std::unique_ptr<fused_state>> g_states;

fused_state* state_for(int n) {
  auto it = g_states.find(n);
  if (it != g_states.end()) return it->second.get();
  std::unique_ptr<fused_state> st = make_state(n);
  if (!st) return nullptr;
  return g_states.emplace(n, std::move(st)).first->second.get();
}

// w^(r * c) for c = c0 + d, d < 64: the block's base root from the two tables, times the
// root within the block.
void block_root(const fused_state& st, int r, long long c0, double* base) {
  const long long t = r * c0;  // below R * M = N
  const long long b = t / st.M;
  const long long a = t - b * st.M;
  root_product(st.lo[2 * a], st.lo[2 * a + 1], st.hi[2 * b], st.hi[2 * b + 1], base);
}

// to[0..64) = from[0..64) times w^(r * (c0 + d)), complex; to may be from. The values
// go through arrays of real and imaginary parts, where the products vectorise; the
// twiddles of both passes are still 9 % of the step (1024K, one thread).
QM_CLONES void twiddle_run(const fused_state& st, int r, long long c0, const double* from, double* to) {
  double base[2];
  block_root(st, r, c0, base);
  const double* sr = &st.step[2 * static_cast<size_t>(r) * cols];
  const double* si = sr + cols;
  alignas(64) double xr[cols], xi[cols];
  for (int d = 0; d < cols; ++d) {
    xr[d] = from[2 * d];
    xi[d] = from[2 * d + 1];
  }
  for (int d = 0; d < cols; ++d) {
    double wr = sr[d], wi = si[d];
    rotate(wr, wi, base[0], base[1]);
    rotate(xr[d], xi[d], wr, wi);
  }
  for (int d = 0; d < cols; ++d) {
    to[2 * d] = xr[d];
    to[2 * d + 1] = xi[d];
  }
}

// The R x 64 block of columns c0.. into the work area, row by row.
void gather(const fused_state& st, const double* x, int c0, double* w) {
  for (int r = 0; r < st.R; ++r)
    std::memcpy(w + 2 * cols * r, x + 2 * (static_cast<size_t>(r) * st.M + c0), sizeof(double) * 2 * cols);
}

void scatter(const fused_state& st, const double* w, int c0, double* x) {
  for (int r = 0; r < st.R; ++r)
    std::memcpy(x + 2 * (static_cast<size_t>(r) * st.M + c0), w + 2 * cols * r, sizeof(double) * 2 * cols);
}

void columns_forward(const fused_state& st, double* x, int c0, double* w) {
  gather(st, x, c0, w);
  fftw_execute_dft(st.column.p, reinterpret_cast<fftw_complex*>(w), reinterpret_cast<fftw_complex*>(w));
  std::memcpy(x + 2 * static_cast<size_t>(c0), w, sizeof(double) * 2 * cols);
  for (int r = 1; r < st.R; ++r)
    twiddle_run(st, r, c0, w + 2 * cols * r, x + 2 * (static_cast<size_t>(r) * st.M + c0));
}

// Pairs m < count: A = a[2 (a0 + m)], B = b[2 (b0 - m)], A being frequency
// i = r + R * (a0 + m) < N/2 of row r, B frequency N - i.
QM_CLONES void square_run(const fused_state& st, double* a, int a0, double* b, int b0, int count, int r) {
  constexpr int chunk = 64;
  alignas(64) double ar[chunk], ai[chunk], br[chunk], bi[chunk], c[chunk], s[chunk];
  const double hr = st.half_hi[2 * r], hi = st.half_hi[2 * r + 1];
  for (int m0 = 0; m0 < count; m0 += chunk) {
    const int k = std::min(chunk, count - m0);
    for (int m = 0; m < k; ++m) {
      const int ia = 2 * (a0 + m0 + m), ib = 2 * (b0 - m0 - m);
      ar[m] = a[ia];
      ai[m] = a[ia + 1];
      br[m] = b[ib];
      bi[m] = b[ib + 1];
      // 0.5 (cos, sin) of pi i / N, as ct_i and ct_(N/2 - i) of the reference.
      double er = st.half_lo[2 * (a0 + m0 + m)], ei = st.half_lo[2 * (a0 + m0 + m) + 1];
      rotate(er, ei, hr, hi);
      c[m] = 0.5 * er;
      s[m] = 0.5 * ei;
    }
    for (int m = 0; m < k; ++m) square_pair(ar[m], ai[m], br[m], bi[m], c[m], s[m]);
    for (int m = 0; m < k; ++m) {
      const int ia = 2 * (a0 + m0 + m), ib = 2 * (b0 - m0 - m);
      a[ia] = ar[m];
      a[ia + 1] = ai[m];
      b[ib] = br[m];
      b[ib + 1] = bi[m];
    }
  }
}

// Rows kr and pr = (R - kr) mod R (the same row for kr = 0 and kr = R/2), worked on in
// the thread's row area w (2 M complex): a streamed copy in, so that the transforms'
// strided first pass finds its data in cache, and the twiddles on the way back.
void row_pair(const fused_state& st, double* x, int kr, double* w) {
  const int R = st.R, M = st.M;
  const int pr = (R - kr) % R;
  const size_t row_bytes = sizeof(double) * 2 * static_cast<size_t>(M);
  double* a = w;
  double* b = pr == kr ? w : w + 2 * static_cast<size_t>(M);
  std::memcpy(a, x + 2 * static_cast<size_t>(kr) * M, row_bytes);
  if (pr != kr) std::memcpy(b, x + 2 * static_cast<size_t>(pr) * M, row_bytes);
  auto transform = [&](double* row) {
    fftw_execute_dft(st.row.p, reinterpret_cast<fftw_complex*>(row), reinterpret_cast<fftw_complex*>(row));
  };
  transform(a);
  if (pr != kr) transform(b);
  if (kr == 0) {
    // Frequencies R c: 0, N/2 at column M/2, pairs (c, M - c).
    square_point0(a[0], a[1]);
    square_middle(a[M], a[M + 1]);
    square_run(st, a, 1, a, M - 1, M / 2 - 1, 0);
  } else if (pr == kr) {
    square_run(st, a, 0, a, M - 1, M / 2, kr);
  } else {
    square_run(st, a, 0, b, M - 1, M / 2, kr);
    square_run(st, b, 0, a, M - 1, M / 2, pr);
  }
  transform(a);
  if (pr != kr) transform(b);
  for (const int r : {kr, pr}) {
    double* from = r == kr ? a : b;
    double* row = x + 2 * static_cast<size_t>(r) * M;
    if (r == 0) {
      std::memcpy(row, from, row_bytes);
    } else {
      for (int c0 = 0; c0 < M; c0 += cols) twiddle_run(st, r, c0, from + 2 * c0, row + 2 * c0);
    }
    if (pr == kr) break;
  }
}

// Pass 3 for the strips [s0, s1) of L/2 columns each.
template <typename C>
float columns_carry(const fused_state& st, double* x, int s0, int s1, double* w, C* running,
                    C* carry, int E, int R, int J, int v, long nan_at) {
  const int half = (1 << st.T) / 2;
  float worst = 0.0f;
  for (int s = s0; s < s1; ++s) {
    for (int c0 = s * half; c0 < (s + 1) * half; c0 += cols) {
      gather(st, x, c0, w);
      fftw_execute_dft(st.column.p, reinterpret_cast<fftw_complex*>(w), reinterpret_cast<fftw_complex*>(w));
      // The fault seam's value, at its natural digit: row, then digit within the block.
      if (nan_at >= 0) {
        const long row = nan_at / (2L * st.M), in_row = nan_at % (2L * st.M);
        if (in_row >= 2L * c0 && in_row < 2L * (c0 + cols))
          w[2 * cols * row + (in_row - 2L * c0)] = std::nan("");
      }
      const float e = carry_rows<C>(st.T, E, R, w, st.R, 2 * c0, 2 * st.M, running, g_xint,
                                    g_data, carry, g_ttp, g_s, J, v, st.n >> st.T);
      worst = std::max(worst, e);
      scatter(st, w, c0, x);
    }
  }
  return worst;
}

// Raises *err to m with an atomic maximum (both are non-negative floats).
void raise_err(float* err, float m) {
  std::atomic_ref<float> cell(*err);
  float cur = cell.load(std::memory_order_relaxed);
  while (m > cur && !cell.compare_exchange_weak(cur, m, std::memory_order_relaxed)) {
  }
}

// An equal share [first, last) of count items for thread t of threads.
void share(int count, int t, int threads, int* first, int* last) {
  *first = static_cast<int>(static_cast<long long>(count) * t / threads);
  *last = static_cast<int>(static_cast<long long>(count) * (t + 1) / threads);
}

template <typename C>
cufftResult run_step(fused_state& st, int j, int E, int R, int J, int v, float maxerr, C* carry,
                     std::vector<std::vector<C>> fused_state::*running) {
  double* x = g_x;
  const bool parallel = st.threads > 1;
  {
    const qm_launch run(st.M / cols + st.R, 1, {g_x});
    if (!run) return CUFFT_EXEC_FAILED;
    tsan_release();
#pragma omp parallel if (parallel) num_threads(st.threads)
    {
      tsan_acquire();
      const int t = omp_get_thread_num(), threads = omp_get_num_threads();
      int first, last;
      share(st.M / cols, t, threads, &first, &last);
      for (int b = first; b < last; ++b) columns_forward(st, x, b * cols, st.work[t].get());
      tsan_release();
    }
    tsan_acquire();
    // Rows 0 and R/2 pair with themselves, half a pair's work each: they make one item,
    // so that the shares are equal (1024K, 8 threads: 33 items gave one thread 5, the
    // others 4). The step, 8 threads, medians of 4 interleaved rounds: 1024K 2.46 ->
    // 2.26 ms, 2048K 5.27 -> 5.09, 4096K 11.5 -> 10.6.
    const int pairs = (st.R + 1) / 2;
    tsan_release();
#pragma omp parallel if (parallel) num_threads(st.threads)
    {
      tsan_acquire();
      const int t = omp_get_thread_num(), threads = omp_get_num_threads();
      int first, last;
      share(pairs, t, threads, &first, &last);
      for (int kr = first; kr < last; ++kr) {
        row_pair(st, x, kr, st.rows[t].get());
        if (kr == 0 && st.R % 2 == 0) row_pair(st, x, st.R / 2, st.rows[t].get());
      }
      tsan_release();
    }
    tsan_acquire();
  }
  const long nan_at = qm_fault_transform_index(j, st.n);
  const int strips = st.M / ((1 << st.T) / 2);
  const qm_launch run(strips, 1, {g_x, g_xint, g_data, g_ttp, g_s, carry, g_err});
  if (!run) return CUFFT_EXEC_FAILED;
  float worst = 0.0f;
  tsan_release();
#pragma omp parallel if (parallel) num_threads(st.threads) reduction(max : worst)
  {
    tsan_acquire();
    const int t = omp_get_thread_num(), threads = omp_get_num_threads();
    int first, last;
    share(strips, t, threads, &first, &last);
    worst = columns_carry<C>(st, x, first, last, st.work[t].get(), (st.*running)[t].data(),
                             carry, E, R, J, v, nan_at);
    tsan_release();
  }
  tsan_acquire();
  if (worst > maxerr) raise_err(g_err, worst);
  return CUFFT_SUCCESS;
}

}  // namespace

bool fused_length(long long n) {
  if (g_host_transform < 0) {
    const char* e = std::getenv("QM_HOST_TRANSFORM");
    g_host_transform = !e ? 1 : std::strcmp(e, "fftw") == 0 ? 0 : std::strcmp(e, "four-step") == 0 ? 2 : 1;
  }
  if (g_host_transform == 0 || (g_host_transform == 1 && n < min_length)) return false;
  // Asked at every squaring: the shape search of a length is made once.
  static std::map<long long, bool> shaped;
  const auto [it, fresh] = shaped.try_emplace(n, false);
  if (fresh) {
    int R, M;
    it->second = choose_shape(n, &R, &M);
  }
  return it->second;
}

cufftResult fused_square(int j, int n, int E, int R, int wide, int J, int v, float maxerr) {
  fused_state* st = state_for(n);
  if (!st) return CUFFT_SETUP_FAILED;
  if (wide) return run_step<long long>(*st, j, E, R, J, v, maxerr, g_carryl, &fused_state::running);
  return run_step<int>(*st, j, E, R, J, v, maxerr, g_carry, &fused_state::running32);
}
