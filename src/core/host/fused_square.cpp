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
//           then the carries of those columns' digits, re-weighting, the splice and the
//           store; or, when the next step follows at once, that step's pass 1 on the
//           digits in cache, so that a squaring sweeps g_x twice.
// Pass 3 takes 64 columns at a time: each row of them is one 128-digit row of a carry
// block, and a thread takes whole carry blocks (strips of L/2 columns), so every carry
// chain runs as in rcb, row after row within its block, on one thread. The column
// passes transform 64 columns at a time. Where the CPU has AVX2 and FMA and R is a power
// of two, the own column transforms (core/host/columns.h) read them where they lie and
// write the twiddled points straight back into g_x; else FFTW's plans transform them
// into a work area, from g_x when there are few rows, else from a copy of them. The own
// column transforms, medians of 7 interleaved, ms, FFTW / own: one thread 2048K 19.4 /
// 16.9, 4096K 40.4 / 36.0; 8 threads 2048K 3.40 / 3.23, 4096K 8.72 / 7.03. The row pass
// likewise runs on the own M-point row transform where M is a power of two.
#include "core/host/fused_square.h"

#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/host/carry_rows.h"
#include "core/host/clones.h"
#include "core/host/columns.h"
#include "core/host/fftw_plans.h"
#include "core/host/pool_edges.h"
#include "core/host/square_four.h"
#include "core/host/v4d.h"
#include "core/kernel_math.h"
#include "core/layout.h"

int g_host_transform = -1;

namespace {

// Columns per block of the column passes: one 128-digit carry row per matrix row.
constexpr int cols = 64;

// Complex points from one row of a work area to the next: 17 cache lines, so that the
// R points of a column fall into distinct cache sets (64 columns, 1 KiB, put every
// 16th point into the same set). The step, one thread, medians of 18 interleaved, ms,
// pitch 64 / 68: 1024K 9.97 / 9.20, 2048K 22.75 / 22.40, 4096K 48.65 / 46.45.
constexpr int pitch = cols + 4;

// Below this length FFTW's single plan is the faster on one thread. Medians of 3,
// interleaved, ms per step, four-step / reference, 1 thread: 128K 1.07 / 0.91, 512K
// 4.45 / 4.20, 768K 8.27 / 7.18, 1024K 10.07 / 13.93; 8 threads: 128K 0.32 / 0.26,
// 512K 0.81 / 0.95, 1024K 1.64 / 3.50 (load 7-8 on 15 cores).
constexpr long long min_length = 1 << 20;

// Up to this many rows the column transforms read g_x in place of a copy of the columns.
// Rows of 8192 points lie 128 KiB apart, in the same cache sets, and FFTW's strided reads
// lose to the copy beyond this. All 128 blocks of 64 columns, one thread, best of 15, ms,
// copy + in place / straight from g_x: R 64 1.84 / 1.54, 72 2.95 / 4.90, 84 3.41 / 5.53,
// 128 5.19 / 6.09, 256 11.4 / 27.6. The step at 1024K (R 64), ms, medians of 6
// interleaved: one thread 11.78 / 10.46, 4 threads 3.34 / 3.06.
constexpr int strided_rows = 64;

// Host memory aligned for the plans (all arrays of one plan shape share an alignment).
struct free_delete {
  void operator()(double* p) const { std::free(p); }
};
using doubles = std::unique_ptr<double[], free_delete>;

doubles alloc_doubles(size_t count) {
  const size_t bytes = (sizeof(double) * count + 63) / 64 * 64;
  return doubles(static_cast<double*>(std::aligned_alloc(64, bytes)));
}

// The areas a pass works in, on 2 MiB pages where the system grants them (as the device
// arrays, qm_host_alloc), so that where they fall in the caches is what their pitches
// chose and not where the system put their 4 KiB pages: on those a run of the own row
// transform in cache took 10.6 or 14.9 us at random (4096 points, best of 30 in each of six
// runs), on huge pages 10.5-11.1. The step, medians of 5 interleaved, ms, 4 KiB / huge
// pages: one thread 1024K 6.655 / 6.446, 2048K 14.47 / 14.39, 4096K 30.55 / 30.09; 8
// threads (FFTW's rows) 1.201 / 1.186, 2.514 / 2.492, 5.194 / 4.980.
struct area_block {
  doubles block;
  size_t used = 0, size = 0;
  // The next `count` doubles, 64-byte aligned; whether all taken fit is full().
  double* take(size_t count) {
    double* at = block.get() + used;
    used += (count + 7) / 8 * 8;
    return at;
  }
  bool full() const { return !block || used > size; }
};

// A block for `count` doubles, at least one page; no block when there is no memory.
area_block alloc_area(size_t count) {
  constexpr size_t huge_page = size_t{2} << 20;
  area_block a;
  a.size = std::max(count, huge_page / sizeof(double));
  a.block = doubles(static_cast<double*>(qm_host_alloc(sizeof(double) * a.size)));
  return a;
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
  plan_owner row;     // one row of M points, where own_row does not serve
  plan_owner column;  // R points x 64 columns (stride pitch), where `own` has no stages
  plan_owner column_apart;  // the same with R <= strided_rows: read at stride M, written at pitch
  plan_owner splice;        // one column of R points, contiguous: a strip's splice
  // w^(r c0), the root at the start of each block of 64 columns c0 of each row r, per r
  // M/64 complex: 1/64 of the data's traffic, where computing it took a division and two
  // long double tables (M complex, 256 KiB at 1024K) that L2 could not keep.
  doubles bases;
  doubles step;            // w^(r d), r < R, d < 64, the twiddles within a block: per r
                           // 64 real parts, then 64 imaginary parts, within each four d
                           // in the order 0, 2, 1, 3 of the shuffled points
  doubles half_lo, half_hi;  // e^(i pi c / M) (c < M/2) and 0.5 e^(i pi r / N) (r < R);
                             // half_lo split (re_at): per four c the real parts, then the
                             // imaginary parts, in the order 0, 2, 1, 3 of the shuffled points
  int threads = 1;
  // Per thread one block holding its work, rows, scratch and row_areas.
  std::vector<area_block> blocks;
  std::vector<double*> work;                    // per thread: R x pitch complex
  std::vector<double*> rows;                    // per thread: 2 M complex
  std::vector<double> unspliced;  // per strip of L/2 columns, its first column as pass 1
                                  // took it, before the splice: R complex
  std::vector<std::vector<long long>> running;  // per thread: one carry per row
  std::vector<std::vector<int>> running32;
  std::vector<float> worst;  // per thread: the largest error of its carries in a pass
  // The own column transforms in place of the column plans, where the CPU and R allow.
  column_plan own;
  doubles own_roots;
  std::vector<double*> scratch;  // per thread: column_scratch(R) doubles
  // The own row transform in place of the row plan, where the CPU and M allow.
  row_plan own_row;
  doubles row_roots[2], row_inner;
  // Where both own transforms serve, the transformed points in g_x and the row areas lie
  // split (core/host/columns.h), which only they and the squaring read: their loads and
  // stores take no shuffle. The step, split / interleaved, medians of 7 interleaved (A/A
  // within 2 %): one thread 1024K 0.985, 2048K 0.987, 4096K 1.007; 8 threads 0.970, 0.988,
  // 0.973 (the first stages wait mostly on memory, not on their shuffles).
  bool split = false;
  std::vector<double*> row_areas;  // per thread: row_scratch(own_row) doubles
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

// Whether this CPU runs the own column transforms (AVX2 and FMA).
bool own_columns_run() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
#else
  return false;
#endif
}

// The stages and roots of the own transforms of R-point columns into p and roots; no
// stages where not served.
bool make_column_plan(int R, column_plan& p, doubles& roots) {
  p.R = R;
  p.stages = own_columns_run() ? column_radices(R, p.radix) : 0;
  if (!p.stages) return true;
  size_t count = 0;
  for (int s = 0, Ns = 1; s < p.stages; Ns *= p.radix[s], ++s)
    count += 2 * static_cast<size_t>(Ns) * (p.radix[s] - 1);
  roots = alloc_doubles(count);
  if (!roots) return false;
  double* at = roots.get();
  for (int s = 0, Ns = 1; s < p.stages; Ns *= p.radix[s], ++s) {
    p.roots[s] = at;
    for (int k = 0; k < Ns; ++k)
      for (int r = 1; r < p.radix[s]; ++r, at += 2)
        unit_root(static_cast<long long>(r) * k, static_cast<long long>(Ns) * p.radix[s], at);
  }
  return true;
}

bool make_own_columns(fused_state& st) { return make_column_plan(st.R, st.own, st.own_roots); }

// Where element k of four goes in the order 0, 2, 1, 3 of four shuffled points.
int in_four(int k) { return k == 1 ? 2 : k == 2 ? 1 : k; }

// Where the real part of column c of a row lies, its points split or interleaved (the
// imaginary part 4 or 1 after it).
int re_at(int c, bool split) { return split ? 8 * (c / 4) + in_four(c % 4) : 2 * c; }
// How far after its real part a point's imaginary part lies.
int im_after(bool split) { return split ? 4 : 1; }

// The own row transform's plans and inner twiddles for M points; none where not served.
// On any number of threads since the work areas lie on huge pages (on 4 KiB pages it was
// no faster than FFTW's rows beyond one thread: 8 threads, medians of 7, ms, FFTW / own,
// 1024K 1.22 / 1.35, 2048K 2.50 / 2.55, 4096K 5.21 / 5.12). The step on huge pages, medians
// of 5 interleaved, ms, FFTW / own: 2 threads 1024K 3.753 / 3.722, 2048K 8.330 / 7.516,
// 4096K 17.44 / 16.03; 4 threads 2.176 / 2.022, 4.456 / 4.103, 9.246 / 8.502; 8 threads
// 1.186 / 1.082, 2.492 / 2.230, 4.980 / 4.511.
bool make_own_row(fused_state& st) {
  row_plan& p = st.own_row;
  int A, B;
  if (!own_columns_run() || !row_factors(st.M, &A, &B)) return true;
  if (!make_column_plan(A, p.first, st.row_roots[0]) || !make_column_plan(B, p.second, st.row_roots[1]))
    return false;
  st.row_inner = alloc_doubles(2 * static_cast<size_t>(st.M));
  if (!st.row_inner) return false;
  for (int k2 = 0; k2 < A; ++k2) {
    for (int c1 = 0; c1 < B; ++c1) {
      double w[2];
      unit_root(static_cast<long long>(k2) * c1, st.M, w);
      double* block = &st.row_inner[2 * static_cast<size_t>(k2) * B + 128 * (c1 / 64)];
      const int at = 4 * (c1 % 64 / 4) + in_four(c1 % 4);
      block[at] = w[0];
      block[64 + at] = w[1];
    }
  }
  p.inner = st.row_inner.get();
  p.A = A;
  p.B = B;
  p.M = st.M;
  return true;
}

// Rows of at most this many points are preferred when they give at most strided_rows
// rows, for the column passes' direct reads; a pair of longer rows fills L2. One
// thread, ms, medians of 10 interleaved, M 8192 / the shape of 64 rows: 1152K 12.20 /
// 10.55, 1280K 13.20 / 12.50, 1536K 15.30 / 14.75; 8 threads, medians of 6: 2.90 / 2.20,
// 2.68 / 2.44, 3.31 / 2.96. A pair of rows of 16384 (2048K, 64 rows) took 30.4 against
// 23.2 ms for 128 rows of 8192.
constexpr long long direct_row_max = 12288;

// Row pairs per thread that a shape of rows of at least 4096 points should give: with
// fewer, the row pass's last items leave threads waiting. 8 threads, ms, medians of 11
// interleaved, the shape before / after: 1024K 1.63 / 1.37 (64 rows of 8192 / 128 of
// 4096; the row pass 0.86-1.15 / 0.77-0.79 ms, its wait at the end 0.08-0.12 / 0.05);
// 1536K 2.53 / 2.30 (64 of 12288 / 128 of 6144); 1792K 3.18 / 2.56 (112 of 8192 / 128 of
// 7168, whose columns the own transforms take); 1152K 1.81 / 1.79, 1280K 1.98 / 2.00 (128
// of 4608 and of 5120). 2048K and 4096K, whose shapes stay, 0.95 and 0.98 in that run.
constexpr int pairs_per_thread = 8;

// R rows of M points for N = n/2: M a multiple of L/2 (a carry block never crosses a row)
// and of 64, 2 <= R <= 512 (the column block stays within 512 KiB), M closest to 8192 (a
// row pair in L2; the prototype's choice), the longer M on a tie. Preferred, in this
// order: the shapes that give every one of `threads` threads pairs_per_thread row pairs
// with rows of at least 4096 points and have R <= strided_rows and M <= direct_row_max;
// then those balanced; then those of direct reads; then any.
bool choose_shape(long long n, int threads, int* rows, int* length) {
  if (n < 1024 || n % 1024 || n > (1LL << 30)) return false;
  const long long N = n / 2;
  const long long half = (1LL << carry_block_log2(static_cast<int>(n))) / 2;
  long long best = 0;
  for (const int tier : {0, 1, 2, 3}) {
    const bool balanced = tier < 2, direct = tier % 2 == 0;
    double best_d = 1e9;
    for (long long M = std::max<long long>(half, 64); M <= N / 2; M += half) {
      if (N % M || M % 64) continue;
      const long long R = N / M;
      if (R > 512 || (direct && (R > strided_rows || M > direct_row_max))) continue;
      if (balanced && (M < 4096 || R < 2LL * pairs_per_thread * threads)) continue;
      const double d = std::fabs(std::log2(static_cast<double>(M) / 8192.0));
      if (d <= best_d) {
        best_d = d;
        best = M;
      }
    }
    if (best) break;
  }
  if (!best) return false;
  *length = static_cast<int>(best);
  *rows = static_cast<int>(N / best);
  return true;
}

// The plans, root tables and work areas for length n; null when any cannot be made.
std::unique_ptr<fused_state> make_state(int n) {
  auto st = std::make_unique<fused_state>();
  st->threads = std::max(1, omp_get_max_threads());
  if (!choose_shape(n, st->threads, &st->R, &st->M)) return nullptr;
  st->n = n;
  st->N = n / 2;
  st->T = carry_block_log2(n);
  const int R = st->R, M = st->M, N = st->N;
  if (!make_own_row(*st) || !make_own_columns(*st)) return nullptr;
  st->split = st->own.stages && st->own_row.M;
  // FFTW's row plan only where the own row transform does not serve.
  if (!st->own_row.M) {
    st->row.p = qm_plan_many(M, 1, 1, M, FFTW_BACKWARD);
    if (!st->row.p) return nullptr;
  }
  st->splice.p = qm_plan_many(R, 1, 1, R, FFTW_BACKWARD);
  if (!st->splice.p) return nullptr;
  // FFTW's column plans only where the own column transforms do not serve.
  if (!st->own.stages) {
    st->column.p = qm_plan_many(R, cols, pitch, 1, FFTW_BACKWARD);
    if (!st->column.p) return nullptr;
    if (R <= strided_rows) {
      st->column_apart.p = qm_plan_many_apart(R, cols, M, 1, pitch, 1, FFTW_BACKWARD);
      if (!st->column_apart.p) return nullptr;
    }
  }
  st->step = alloc_doubles(2 * static_cast<size_t>(R) * cols);
  st->half_lo = alloc_doubles(static_cast<size_t>(M));
  st->half_hi = alloc_doubles(2 * static_cast<size_t>(R));
  if (!st->step || !st->half_lo || !st->half_hi) return nullptr;
  st->bases = alloc_doubles(2 * static_cast<size_t>(R) * (M / cols));
  if (!st->bases) return nullptr;
  // From w^a (a < M) and w^(M b) (b < R) in long double, so that each base is rounded once.
  std::vector<long double> lo(2 * static_cast<size_t>(M)), hi(2 * static_cast<size_t>(R));
  for (int a = 0; a < M; ++a) unit_root_long(a, N, &lo[2 * a]);
  for (int b = 0; b < R; ++b) unit_root_long(static_cast<long long>(M) * b, N, &hi[2 * b]);
  for (int r = 0; r < R; ++r) {
    for (int c0 = 0; c0 < M; c0 += cols) {
      const long long t = static_cast<long long>(r) * c0;  // below R * M = N
      const long long b = t / M, a = t - b * M;
      root_product(lo[2 * a], lo[2 * a + 1], hi[2 * b], hi[2 * b + 1],
                   &st->bases[2 * (static_cast<size_t>(r) * (M / cols) + c0 / cols)]);
    }
  }
  for (int r = 0; r < R; ++r) {
    double* row = &st->step[2 * static_cast<size_t>(r) * cols];
    for (int d = 0; d < cols; ++d) {
      double w[2];
      unit_root(static_cast<long long>(r) * d, N, w);
      const int at = 4 * (d / 4) + in_four(d % 4);
      row[at] = w[0];
      row[cols + at] = w[1];
    }
  }
  for (int c = 0; c < M / 2; ++c) {
    double e[2];
    unit_root(c, 2LL * M, e);
    const int at = re_at(c, true);
    st->half_lo[at] = e[0];
    st->half_lo[at + 4] = e[1];
  }
  // The squaring's factor 0.5 on the row's root: exact, and so the same as on the product.
  for (int r = 0; r < R; ++r) {
    unit_root(r, 2LL * N, &st->half_hi[2 * r]);
    st->half_hi[2 * r] *= 0.5;
    st->half_hi[2 * r + 1] *= 0.5;
  }
  const size_t work = 2 * static_cast<size_t>(R) * pitch, rows = 4 * static_cast<size_t>(M);
  const size_t scratch = st->own.stages ? static_cast<size_t>(column_scratch(R)) : 0;
  const size_t row_area = st->own_row.M ? static_cast<size_t>(row_scratch(st->own_row)) : 0;
  // 4 * 8: each of the four areas taken is rounded up to whole 64 bytes.
  for (int t = 0; t < st->threads; ++t) {
    area_block& b = st->blocks.emplace_back(alloc_area(work + rows + scratch + row_area + 4 * 8));
    st->work.push_back(b.take(work));
    st->rows.push_back(b.take(rows));
    st->scratch.push_back(scratch ? b.take(scratch) : nullptr);
    st->row_areas.push_back(row_area ? b.take(row_area) : nullptr);
    if (b.full()) return nullptr;
    st->running.emplace_back(static_cast<size_t>(R));
    st->running32.emplace_back(static_cast<size_t>(R));
  }
  st->unspliced.assign(2 * static_cast<size_t>(R) * (M / ((1 << st->T) / 2)), 0.0);
  st->worst.assign(static_cast<size_t>(st->threads), 0.0f);
  return st;
}

// The lengths whose states a process keeps: a run of one exponent keeps one length for
// days, the long self-test climbs through dozens (each state a block of 2 MiB or more per thread: at 15
// threads about 30 MiB a length), the benchmark interleaves three.
constexpr size_t kept_states = 4;

struct kept_state {
  std::unique_ptr<fused_state> st;
  long long used = 0;  // when it was last asked for
};
std::map<int, kept_state> g_states;
long long g_asked = 0;

bool waits_on(int n);

// The state of length n, made where it is missing, when the least recently used of
// kept_states others goes (never the state a waiting step needs); null when it cannot be
// made.
fused_state* state_for(int n) {
  auto it = g_states.find(n);
  if (it == g_states.end()) {
    std::unique_ptr<fused_state> st = make_state(n);
    if (!st) return nullptr;
    if (g_states.size() >= kept_states) {
      auto oldest = g_states.end();
      for (auto i = g_states.begin(); i != g_states.end(); ++i)
        if (!waits_on(i->first) && (oldest == g_states.end() || i->second.used < oldest->second.used))
          oldest = i;
      if (oldest != g_states.end()) g_states.erase(oldest);
    }
    it = g_states.emplace(n, kept_state{std::move(st)}).first;
  }
  it->second.used = ++g_asked;
  return it->second.st.get();
}

// to[0..64) = from[0..64) times w^(r * (c0 + d)), complex; to may be from. The points
// go through one array per component in the order 0, 2, 1, 3 within each four, which
// the interleaved loads and stores give with no shuffle across 128-bit halves; the step
// table is held in that order. The products stay one loop over the 64: in steps of four
// points through arrays of four, GCC 12 made them scalar. 1024K, one thread, share of
// the step: 10.6 % in natural order, 7.4 % so (with the block roots from their table).
QM_CLONES void twiddle_run(const fused_state& st, int r, long long c0, const double* from, double* to) {
  const double* base = &st.bases[2 * (static_cast<size_t>(r) * (st.M / cols) + c0 / cols)];
  const double* w = &st.step[2 * static_cast<size_t>(r) * cols];
  alignas(64) double xr[cols], xi[cols];
  for (int d = 0; d < cols; d += 4) {
    v4d p0, p1;
    load4(p0, from + 2 * d);
    load4(p1, from + 2 * d + 4);
    store4(xr + d, __builtin_shufflevector(p0, p1, 0, 4, 2, 6));
    store4(xi + d, __builtin_shufflevector(p0, p1, 1, 5, 3, 7));
  }
  for (int d = 0; d < cols; ++d) {
    double wr = w[d], wi = w[cols + d];
    rotate(wr, wi, base[0], base[1]);
    rotate(xr[d], xi[d], wr, wi);
  }
  for (int d = 0; d < cols; d += 4) {
    v4d vr, vi;
    load4(vr, xr + d);
    load4(vi, xi + d);
    store4(to + 2 * d, __builtin_shufflevector(vr, vi, 0, 4, 2, 6));
    store4(to + 2 * d + 4, __builtin_shufflevector(vr, vi, 1, 5, 3, 7));
  }
}

// The R x 64 block of columns c0.. into the work area, row by row.
void gather(const fused_state& st, const double* x, int c0, double* w) {
  for (int r = 0; r < st.R; ++r)
    std::memcpy(w + 2 * pitch * r, x + 2 * (static_cast<size_t>(r) * st.M + c0), sizeof(double) * 2 * cols);
}

void scatter(const fused_state& st, const double* w, int c0, double* x) {
  for (int r = 0; r < st.R; ++r)
    std::memcpy(x + 2 * (static_cast<size_t>(r) * st.M + c0), w + 2 * pitch * r, sizeof(double) * 2 * cols);
}

// The R-point transforms of columns c0.. into the work area. The plans were made on
// 64-byte aligned arrays; the column block of g_x is, for c0 a multiple of 64, when g_x is.
void columns_in(const fused_state& st, double* x, int c0, double* w) {
  double* from = x + 2 * static_cast<size_t>(c0);
  if (st.own.stages) {
    transform_columns(st.own, from, 2L * st.M, st.split, w, 2 * pitch, false,
                      st.scratch[omp_get_thread_num()], nullptr);
    return;
  }
  if (st.column_apart.p && reinterpret_cast<uintptr_t>(from) % 64 == 0) {
    fftw_execute_dft(st.column_apart.p, reinterpret_cast<fftw_complex*>(from),
                     reinterpret_cast<fftw_complex*>(w));
    return;
  }
  gather(st, x, c0, w);
  fftw_execute_dft(st.column.p, reinterpret_cast<fftw_complex*>(w), reinterpret_cast<fftw_complex*>(w));
}

// The transformed columns c0.. from the work area back into x, twiddled.
void twiddles_out(const fused_state& st, const double* w, int c0, double* x) {
  std::memcpy(x + 2 * static_cast<size_t>(c0), w, sizeof(double) * 2 * cols);
  for (int r = 1; r < st.R; ++r)
    twiddle_run(st, r, c0, w + 2 * pitch * r, x + 2 * (static_cast<size_t>(r) * st.M + c0));
}

// The four-step twiddles of the block of columns c0.
column_twiddles twiddles_of(const fused_state& st, int c0) {
  return {st.step.get(), &st.bases[2 * static_cast<size_t>(c0 / cols)], 2L * (st.M / cols), 128};
}

// Pass 1 for columns c0.. of x.
void columns_forward(const fused_state& st, double* x, int c0, double* w) {
  if (st.own.stages) {
    const column_twiddles tw = twiddles_of(st, c0);
    double* at = x + 2 * static_cast<size_t>(c0);
    transform_columns(st.own, at, 2L * st.M, false, at, 2L * st.M, st.split,
                      st.scratch[omp_get_thread_num()], &tw);
    return;
  }
  columns_in(st, x, c0, w);
  twiddles_out(st, w, c0, x);
}

// Pass 1 for the columns c0.. of x whose digits are in the work area.
void columns_forward_from(const fused_state& st, double* w, int c0, double* x) {
  if (st.own.stages) {
    const column_twiddles tw = twiddles_of(st, c0);
    transform_columns(st.own, w, 2 * pitch, false, x + 2 * static_cast<size_t>(c0), 2L * st.M,
                      st.split, st.scratch[omp_get_thread_num()], &tw);
    return;
  }
  fftw_execute_dft(st.column.p, reinterpret_cast<fftw_complex*>(w), reinterpret_cast<fftw_complex*>(w));
  twiddles_out(st, w, c0, x);
}

// Pairs m < count: A = a[2 (a0 + m)], B = b[2 (b0 - m)], A being frequency
// i = r + R * (a0 + m) < N/2 of row r, B frequency N - i; a and b may be one row, whose
// two ranges then do not meet. Four pairs at a time in the scheme of the reference's
// square_block: interleaved loads shuffled into the order 0, 2, 1, 3 (B's reversed within
// its loads). 1024K, one thread, share of the step: 8.5 % with scalar copies into arrays
// of 64, 5.1 % so.
// With the rows split, B's groups of four line up with A's only where a0 + b0 + 1 is a
// multiple of four (every row but row 0, whose pairs go one at a time).
QM_CLONES void square_run(const fused_state& st, double* a, int a0, double* b, int b0, int count, int r) {
  const double hr = st.half_hi[2 * r], hi = st.half_hi[2 * r + 1];
  const double* lo = st.half_lo.get();
  const int im = im_after(st.split);
  auto one = [&](int m) {
    const int ia = re_at(a0 + m, st.split), ib = re_at(b0 - m, st.split);
    const int at = re_at(a0 + m, true);  // half_lo is split
    double c = lo[at], s = lo[at + 4];
    rotate(c, s, hr, hi);
    square_pair(a[ia], a[ia + im], b[ib], b[ib + im], c, s);
  };
  // Up to a column a multiple of four, where the roots' table is in groups of four.
  int m = 0;
  if (st.split && (a0 + b0 + 1) % 4) {
    for (; m < count; ++m) one(m);
    return;
  }
  for (; m < count && (a0 + m) % 4; ++m) one(m);
  for (; m + 4 <= count; m += 4) {
    // Through v4d: a plain copy into c and s went as 16-byte halves, whose 32-byte
    // reload then waited for both stores.
    v4d e0, e1;
    load4(e0, lo + 2 * (a0 + m));
    load4(e1, lo + 2 * (a0 + m) + 4);
    alignas(32) double c[4], s[4];
    store4(c, e0);
    store4(s, e1);
    // 0.5 (cos, sin) of pi i / N, as ct_i and ct_(N/2 - i) of the reference.
    for (int k = 0; k < 4; ++k) rotate(c[k], s[k], hr, hi);
    if (st.split) square_four_split(a + 2 * (a0 + m), b + 2 * (b0 - m) - 6, c, s);
    else square_four(a + 2 * (a0 + m), b + 2 * (b0 - m), c, s);
  }
  for (; m < count; ++m) one(m);
}

// Rows kr and pr = (R - kr) mod R (the same row for kr = 0 and kr = R/2), worked on in
// the thread's row area w (2 M complex). The own row transform reads each row from g_x
// into the row area and writes the squared rows back twiddled, in its last stage. FFTW's
// plan instead takes a streamed copy in, so that its strided first pass finds its data in
// cache, and the twiddles on the way back (a first FFTW transform from g_x in place of
// the copy gained nothing: 64 / 256 rows of 8192, two transforms each, one thread, best
// of 15, ms, copy 4.18 / 16.45, from g_x 4.19 / 16.53).
void row_pair(const fused_state& st, double* x, int kr, double* w) {
  const int R = st.R, M = st.M;
  const int pr = (R - kr) % R;
  const size_t row_bytes = sizeof(double) * 2 * static_cast<size_t>(M);
  double* a = w;
  double* b = pr == kr ? w : w + 2 * static_cast<size_t>(M);
  const bool own = st.own_row.M != 0;
  double* scratch = own ? st.row_areas[omp_get_thread_num()] : nullptr;
  if (own) {
    transform_row(st.own_row, x + 2 * static_cast<size_t>(kr) * M, a, scratch, nullptr, st.split);
    if (pr != kr)
      transform_row(st.own_row, x + 2 * static_cast<size_t>(pr) * M, b, scratch, nullptr, st.split);
  } else {
    std::memcpy(a, x + 2 * static_cast<size_t>(kr) * M, row_bytes);
    if (pr != kr) std::memcpy(b, x + 2 * static_cast<size_t>(pr) * M, row_bytes);
  }
  auto transform = [&](double* row) {
    fftw_execute_dft(st.row.p, reinterpret_cast<fftw_complex*>(row), reinterpret_cast<fftw_complex*>(row));
  };
  if (!own) {
    transform(a);
    if (pr != kr) transform(b);
  }
  if (kr == 0) {
    // Frequencies R c: 0, N/2 at column M/2, pairs (c, M - c).
    const int im = im_after(st.split);
    square_point0(a[0], a[im]);
    square_middle(a[M], a[M + im]);
    square_run(st, a, 1, a, M - 1, M / 2 - 1, 0);
  } else if (pr == kr) {
    square_run(st, a, 0, a, M - 1, M / 2, kr);
  } else {
    square_run(st, a, 0, b, M - 1, M / 2, kr);
    square_run(st, b, 0, a, M - 1, M / 2, pr);
  }
  for (const int r : {kr, pr}) {
    double* from = r == kr ? a : b;
    double* row = x + 2 * static_cast<size_t>(r) * M;
    if (own) {
      // The twiddles w^(r k) from the column passes' tables, in the transform's last stage.
      const column_twiddles tw{&st.step[2 * static_cast<size_t>(r) * cols],
                               &st.bases[2 * static_cast<size_t>(r) * (M / cols)], 0, 0};
      transform_row(st.own_row, from, row, scratch, r ? &tw : nullptr, st.split);
    } else {
      transform(from);
      if (r == 0) {
        std::memcpy(row, from, row_bytes);
      } else {
        for (int c0 = 0; c0 < M; c0 += cols) twiddle_run(st, r, c0, from + 2 * c0, row + 2 * c0);
      }
    }
    if (pr == kr) break;
  }
}

// What pass 3 of a step needs: the step's settings, as lucas_square gave them, and its
// arrays, bound when the step is made as a launch binds its arguments.
struct step_args {
  int n = 0, E = 0, R = 0, wide = 0, J = 0, v = 0;
  float maxerr = 0.0f;
  long nan_at = -1;  // the fault seam's NaN for the step's carries, or -1
  double* x = nullptr;
  int *xint = nullptr, *data = nullptr, *carry = nullptr;
  long long* carryl = nullptr;
  const double *ttp = nullptr, *ttp1 = nullptr;
  const unsigned* s = nullptr;
  float* err = nullptr;
};

// Pass 3 up to the splice for columns c0..: transforms, carries, re-weighting, in w.
template <typename C>
float carry_columns(const fused_state& st, const step_args& a, int c0, double* w, C* running,
                    C* carry) {
  columns_in(st, a.x, c0, w);
  // The fault seam's value, at its natural digit: row, then digit within the block.
  if (a.nan_at >= 0) {
    const long row = a.nan_at / (2L * st.M), in_row = a.nan_at % (2L * st.M);
    if (in_row >= 2L * c0 && in_row < 2L * (c0 + cols)) w[2 * pitch * row + (in_row - 2L * c0)] = std::nan("");
  }
  return carry_rows<C>(st.T, a.E, a.R, w, 2 * pitch, st.R, 2 * c0, 2 * st.M, running, a.xint, a.data,
                       carry, a.ttp, a.s, a.J, a.v, st.n >> st.T);
}

// Strip s's splice after its carry pass (see carry_pass), in the work area w.
template <typename C>
void splice_strip(const fused_state& st, const step_args& a, C* carry, int s, bool forward, double* w) {
  const int half = (1 << st.T) / 2, strips = st.M / half, c0 = s * half;
  int* digits = a.R ? a.xint : nullptr;
  double* x = a.x + 2 * static_cast<size_t>(c0);
  if (!forward) {
    splice_rows<C>(st.R, s, strips, half, x, 2 * st.M, digits, a.data, carry, a.ttp1);
    return;
  }
  splice_rows<C>(st.R, s, strips, half, w, 2, digits, a.data, carry, a.ttp1);
  const double* before = &st.unspliced[2 * static_cast<size_t>(st.R) * s];
  for (int i = 0; i < 2 * st.R; ++i) w[i] -= before[i];
  fftw_execute_dft(st.splice.p, reinterpret_cast<fftw_complex*>(w), reinterpret_cast<fftw_complex*>(w));
  for (int r = 0; r < st.R; ++r) {
    const double* base = &st.bases[2 * (static_cast<size_t>(r) * (st.M / cols) + c0 / cols)];
    double re = w[2 * r], im = w[2 * r + 1];
    rotate(re, im, base[0], base[1]);
    double* at = x + 2 * static_cast<size_t>(r) * st.M;
    at[0] += re;
    at[im_after(st.split)] += im;
  }
}

// Pass 3 and the splice of step a; with `forward` also pass 1 of the next step, on the
// digits while they are in the work area, so that one sweep over g_x does both. The
// strips of L/2 columns go to whichever thread is free, one at a time. A strip's first
// digit pair in each row needs the carry out of the strip before it, known only when
// every strip is carried: the strips go on without it, and then each strip's splice
// writes its digit pairs into g_x, or, where pass 1 has transformed them, adds their
// change, transformed and twiddled as pass 1 does its columns (the transforms are
// linear), to the strip's first column. Each strip's first 64 columns waiting whole for
// the splice, in a work area of their own, as before: their pass 1 after the wait found
// its data gone from L2 and took three times as long, which on 8 threads was 3-6 % of the
// step; the step so, medians of 7 interleaved (A/A within 3 %), 8 threads 1024K / 2048K /
// 4096K 0.943 / 0.925 / 0.936 of before, one thread 1.014 / 0.990 / 1.012. The strips
// dealt out one at a time or as static shares, the step, medians of 7 interleaved, ms,
// static / dynamic: 4 threads 1024K 2.97 / 2.98, 2048K 6.02 / 5.82, 4096K 13.7 / 12.4; 7
// threads 1.90 / 1.82, 3.57 / 3.60, 8.74 / 7.74; one thread 8.41 / 8.47, 17.5 / 17.2,
// 36.0 / 36.0.
template <typename C>
cufftResult carry_pass(fused_state& st, const step_args& a, C* carry,
                       std::vector<std::vector<C>> fused_state::*running, bool forward) {
  double* x = a.x;
  const int half = (1 << st.T) / 2;
  const int strips = st.M / half;
  const qm_launch run(strips, 1, {a.x, a.xint, a.data, a.ttp, a.s, carry, a.err, a.ttp1});
  if (!run) return CUFFT_EXEC_FAILED;
  std::fill(st.worst.begin(), st.worst.end(), 0.0f);
  tsan_release();
#pragma omp parallel if (st.threads > 1) num_threads(st.threads)
  {
    tsan_acquire();
    const int t = omp_get_thread_num();
    C* chains = (st.*running)[t].data();
    double* w = st.work[t];
    float worst = 0.0f;
#pragma omp for schedule(dynamic, 1) nowait
    for (int s = 0; s < strips; ++s) {
      for (int c0 = s * half; c0 < (s + 1) * half; c0 += cols) {
        worst = std::max(worst, carry_columns<C>(st, a, c0, w, chains, carry));
        if (forward && c0 == s * half) {
          double* before = &st.unspliced[2 * static_cast<size_t>(st.R) * s];
          for (int r = 0; r < st.R; ++r) {
            before[2 * r] = w[2 * pitch * r];
            before[2 * r + 1] = w[2 * pitch * r + 1];
          }
        }
        if (forward) columns_forward_from(st, w, c0, x);
        else scatter(st, w, c0, x);
      }
    }
    st.worst[t] = worst;
    tsan_release();
#pragma omp barrier
    tsan_acquire();
#pragma omp for schedule(dynamic, 1) nowait
    for (int s = 0; s < strips; ++s) splice_strip(st, a, carry, s, forward, w);
    tsan_release();
  }
  tsan_acquire();
  // The threads' errors, reduced after the join (a reduction clause would combine them
  // after each thread's last edge for the race detector): one store.
  const float worst = *std::max_element(st.worst.begin(), st.worst.end());
  if (worst > a.maxerr && worst > *a.err) *a.err = worst;
  return CUFFT_SUCCESS;
}

cufftResult last_pass(fused_state& st, const step_args& a, bool forward) {
  if (a.wide) return carry_pass<long long>(st, a, a.carryl, &fused_state::running, forward);
  return carry_pass<int>(st, a, a.carry, &fused_state::running32, forward);
}

// Pass 1 on x unless `columns_done`, then pass 2.
cufftResult first_passes(fused_state& st, double* x, bool columns_done) {
  const bool parallel = st.threads > 1;
  const qm_launch run(st.M / cols + st.R, 1, {x});
  if (!run) return CUFFT_EXEC_FAILED;
  if (!columns_done) {
    tsan_release();
#pragma omp parallel if (parallel) num_threads(st.threads)
    {
      tsan_acquire();
      double* w = st.work[omp_get_thread_num()];
      // As the passes below, to whichever thread is free.
#pragma omp for schedule(dynamic, 1) nowait
      for (int b = 0; b < st.M / cols; ++b) columns_forward(st, x, b * cols, w);
      tsan_release();
    }
    tsan_acquire();
  }
  // Rows 0 and R/2 pair with themselves, half a pair's work each: they make one item,
  // so that the items are equal (1024K, 8 threads: 33 items gave one thread 5, the
  // others 4). The step, 8 threads, medians of 4 interleaved rounds: 1024K 2.46 ->
  // 2.26 ms, 2048K 5.27 -> 5.09, 4096K 11.5 -> 10.6. The items go to whichever thread is
  // free, since any thread slowed by another load held up the whole pass on static
  // shares. The step, medians of 7 interleaved, ms, static / dynamic (load 7-8 from
  // outside on 15 cores): 4 threads 1024K 3.75 / 2.95, 2048K 7.10 / 5.95, 4096K 14.4 /
  // 13.1; 7 threads 2.54 / 2.11, 4.80 / 4.32, 9.87 / 9.20.
  const int pairs = (st.R + 1) / 2;
  tsan_release();
#pragma omp parallel if (parallel) num_threads(st.threads)
  {
    tsan_acquire();
    double* w = st.rows[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1) nowait
    for (int kr = 0; kr < pairs; ++kr) {
      row_pair(st, x, kr, w);
      if (kr == 0 && st.R % 2 == 0) row_pair(st, x, st.R / 2, w);
    }
    tsan_release();
  }
  tsan_acquire();
  return CUFFT_SUCCESS;
}

// The step whose pass 3 and splice wait for the next step (see qm_set_deferred).
bool g_pending = false;
step_args g_pending_step;

bool waits_on(int n) { return g_pending && g_pending_step.n == n; }

// Finishes the waiting step, or with run false drops it. A refused launch is the
// stand-in's record of a device fault, which the calling runtime function then reports.
void run_pending(bool run) {
  if (!g_pending) return;
  g_pending = false;
  if (!run) return;
  if (fused_state* st = state_for(g_pending_step.n)) last_pass(*st, g_pending_step, false);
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
    it->second = choose_shape(n, 1, &R, &M);
  }
  return it->second;
}

int fused_states_kept() { return static_cast<int>(g_states.size()); }

cufftResult fused_square(int j, int n, int E, int R, int wide, int J, int v, float maxerr,
                         bool later) {
  // A waiting step of other arrays is finished on its own (a length change frees the
  // arrays, which finishes it first anyway).
  if (g_pending && (g_pending_step.n != n || g_pending_step.x != g_x)) run_pending(true);
  fused_state* st = state_for(n);
  if (!st) return CUFFT_SETUP_FAILED;
  const step_args now{.n = n, .E = E, .R = R, .wide = wide, .J = J, .v = v,
                      .maxerr = maxerr, .nan_at = qm_fault_transform_index(j, n),
                      .x = g_x, .xint = g_xint, .data = g_data, .carry = g_carry,
                      .carryl = g_carryl, .ttp = g_ttp, .ttp1 = g_ttp1, .s = g_s, .err = g_err};
  const bool columns_done = g_pending;
  if (g_pending) {
    g_pending = false;
    if (last_pass(*st, g_pending_step, true) != CUFFT_SUCCESS) return CUFFT_EXEC_FAILED;
  }
  if (first_passes(*st, now.x, columns_done) != CUFFT_SUCCESS) return CUFFT_EXEC_FAILED;
  if (!later) return last_pass(*st, now, false);
  g_pending_step = now;
  g_pending = true;
  qm_set_deferred(&run_pending);
  return CUFFT_SUCCESS;
}
