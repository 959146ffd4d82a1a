#include "core/layout.h"

#include <math.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/checks.h"
#include "core/kernels.h"
#if defined(QM_HOST_BACKEND)
#include "core/host/fused_square.h"
#endif
#include "residue/checkpoint.h"

double* g_x = nullptr;
double* g_ct = nullptr;
double* g_ttp = nullptr;
double* g_ttp2 = nullptr;
double* g_ttp1 = nullptr;
unsigned* g_s = nullptr;
int* g_xint = nullptr;
int* g_data = nullptr;
int* g_carry = nullptr;
long long* g_carryl = nullptr;
float* g_err = nullptr;
cufftHandle g_plan = 0;
unsigned* g_size1 = nullptr;

namespace {

constexpr double pi = 3.141592653589793;

size_t count(int n, int divisor) { return static_cast<size_t>(n / divisor); }

}  // namespace

void build_cosines(int n, std::vector<double>& ct) {
  // A quarter-period reduction, so both halves are accurate.
  ct.assign(count(n, 4), 0.0);
  for (int i = n / 4 - 1; i >= 1; --i) {
    const double x = i * (2.0 / n);
    ct[i] = x <= 0.25 ? 0.5 * cos(x * pi) : 0.5 * (-sin((x - 0.5) * pi));
  }
}

void build_weights(int q, int n, qm_tables& t) {
  const int r = q % n;
  const double g = (2.0 / n) * 0.5;
  const int groups = n / 32;

  // Digit-offset weights a_i and their signed, scaled inverses b_i; group weights c_k, d_k.
  t.ttp.assign(64 + count(n, 16), 0.0);
  int e = 0;
  for (int i = 0; i < 32; ++i) {
    t.ttp[2 * i] = exp2(e * g);
    double m = exp2(-e * g);
    m = (m + m) * g;
    t.ttp[2 * i + 1] = (i & 1) ? -m : m;
    e -= r;
    if (e < 0) e += n;
  }
  int64_t f = 0;
  for (int k = 0; k < groups; ++k) {
    t.ttp[64 + 2 * k] = exp2(static_cast<double>(f) * g);
    t.ttp[65 + 2 * k] = exp2(-static_cast<double>(f) * g);
    f -= int64_t{32} * r;
    while (f < 0) f += n;
  }

  t.ttpinc[0] = exp2((n - r) * g);
  t.ttpinc[1] = exp2(-r * g);
  t.qn = q / n;

  // Size and overflow bits: a digit is big when its true weight is below 2^(r/n), with a
  // margin for the rounding of the factored weight.
  t.s.assign(count(n, 16), 0u);
  const double lim = exp2(r * g) - 1e-9;
  for (int k = 0; k < groups; ++k) {
    unsigned size = 0, over = 0;
    const double c = t.ttp[64 + 2 * k];
    for (int i = 31; i >= 0; --i) {
      const double P = c * t.ttp[2 * i];
      size <<= 1;
      over <<= 1;
      if (P >= 2.0) {
        over |= 1u;
        if (2 * lim > P) size |= 1u;
      } else if (lim > P) {
        size |= 1u;
      }
    }
    t.s[2 * k] = size;
    t.s[2 * k + 1] = over;
  }

  // Block weight pyramid: level 0 the signed weights of digits 64m, each further level
  // every second entry of the level before.
  const int K = n / 64;
  t.ttp2.assign(count(n, 32), 0.0);
  for (int m = 0; m < K; ++m) {
    const double c = t.ttp[64 + 2 * (2 * m)];
    t.ttp2[m] = (t.s[2 * (2 * m)] & 1u) ? -c : c;
  }
  for (int m = 0; m < K; ++m) t.ttp2[K + m] = t.ttp2[2 * m];
  const int L = 1 << carry_block_log2(n);
  t.ttp1 = static_cast<int>(int64_t{n} * (L / 64 - 1) / (L / 2));
}

void build_tables(int q, int n, qm_tables& t) {
  build_cosines(n, t.ct);
  build_weights(q, n, t);
}

void bit_position(int q, int n, int c, int* J, int* s) {
  // In integers: in doubles, floor(c * n/q) is one off for some bits at the longest lengths.
  const int64_t j = int64_t{c} * n / q;
  *J = static_cast<int>(j);
  *s = c - static_cast<int>((j * q + n - 1) / n);
}

void place_start_value(int* x_int, unsigned* record, int q, int n, int offset) {
  const int c = static_cast<int>((int64_t{offset} + 2) % q);
  int J, s;
  bit_position(q, n, c, &J, &s);
  std::memset(x_int, 0, sizeof(int) * static_cast<size_t>(n));
  x_int[J] = 1 << s;
  if (record) {
    const int W = checkpoint_residue_words(q);  // (q + 31) / 32 overflows near 2^31
    std::memset(record, 0, sizeof(unsigned) * static_cast<size_t>(W));
    record[c / 32] |= 1u << (c % 32);
    record[W] = static_cast<unsigned>(q);
    record[W + 1] = static_cast<unsigned>(n);
  }
}

void alloc_gpu_mem(int n) {
  cudaSafeCall(cudaMalloc(&g_x, sizeof(double) * count(n, 1)));
  cudaSafeCall(cudaMalloc(&g_ct, sizeof(double) * count(n, 4)));
  cudaSafeCall(cudaMalloc(&g_ttp, sizeof(double) * (count(n, 16) + 64)));
  cudaSafeCall(cudaMalloc(&g_ttp2, sizeof(double) * count(n, 32)));
  cudaSafeCall(cudaMalloc(&g_xint, sizeof(int) * count(n, 1)));
  cudaSafeCall(cudaMalloc(&g_s, sizeof(unsigned) * count(n, 16)));
  cudaSafeCall(cudaMalloc(&g_data, sizeof(int) * count(n, 64)));
  cudaSafeCall(cudaMalloc(&g_carry, sizeof(int) * count(n, 128)));
  cudaSafeCall(cudaMalloc(&g_carryl, sizeof(long long) * count(n, 128)));
  cudaSafeCall(cudaMalloc(&g_err, sizeof(float)));
  cudaSafeCall(cudaMemset(g_err, 0, sizeof(float)));
}

void write_gpu_data(int q, int n) {
  qm_tables t;
  build_tables(q, n, t);
  cudaSafeCall(cudaMemcpy(g_ct, t.ct.data(), sizeof(double) * t.ct.size(), cudaMemcpyHostToDevice));
  cudaSafeCall(cudaMemcpy(g_ttp, t.ttp.data(), sizeof(double) * t.ttp.size(), cudaMemcpyHostToDevice));
  cudaSafeCall(set_ttpinc(t.ttpinc[0], t.ttpinc[1]));
  cudaSafeCall(set_qn(t.qn));

  // A second set-up without free_host in between must not leak the previous words.
  std::free(g_size1);
  g_size1 = static_cast<unsigned*>(std::malloc(sizeof(unsigned) * count(n, 32)));
  for (int k = 0; k < n / 32; ++k) g_size1[k] = t.s[2 * k];
  cudaSafeCall(cudaMemcpy(g_s, t.s.data(), sizeof(unsigned) * t.s.size(), cudaMemcpyHostToDevice));

  cudaSafeCall(cudaMemcpy(g_ttp2, t.ttp2.data(), sizeof(double) * t.ttp2.size(), cudaMemcpyHostToDevice));
  g_ttp1 = g_ttp2 + t.ttp1;

#if defined(QM_HOST_BACKEND)
  // The host's own transform needs no whole-length plan; one is made if ever executed.
  if (fused_length(n)) qm_defer_next_plan();
#endif
  cufftSafeCall(cufftPlan1d(&g_plan, n / 2, CUFFT_Z2Z, 1));
}

int pick_offset(int q) {
  // Seeded from the clock's nanoseconds and the process id: from its seconds alone, two
  // tests started within one second (a double check after a short test, two instances)
  // took the same offset, and so repeated the same arithmetic.
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) now.tv_sec = std::time(nullptr);
  std::srand(static_cast<unsigned>(now.tv_sec) * 2654435761u ^ static_cast<unsigned>(now.tv_nsec) ^
             static_cast<unsigned>(getpid()) << 16);
  const int v = std::rand();
  return v % q;
}

void init_x(int* x_int, unsigned* record, int q, int n, int* offset) {
  // Only the mark of a fresh record means "no offset yet"; any other value is a resumed
  // state, whose residue must not be replaced by the start value.
  if (*offset == -1) {
    *offset = pick_offset(q);
    place_start_value(x_int, record, q, n, *offset);
  }
  cudaSafeCall(cudaMemcpy(g_xint, x_int, sizeof(int) * count(n, 1), cudaMemcpyHostToDevice));
  apply_weights(n / 1024, 128, g_x, g_xint, g_ttp, g_s);
}

void free_host(int* x_int) {
  std::free(g_size1);
  g_size1 = nullptr;
  std::free(x_int);
}

void free_gpu(int destroy_plan) {
  if (destroy_plan) cufftSafeCall(cufftDestroy(g_plan));
  cudaSafeCall(cudaFree(g_x));
  cudaSafeCall(cudaFree(g_ct));
  cudaSafeCall(cudaFree(g_ttp2));
  cudaSafeCall(cudaFree(g_ttp));
  cudaSafeCall(cudaFree(g_s));
  cudaSafeCall(cudaFree(g_xint));
  cudaSafeCall(cudaFree(g_data));
  cudaSafeCall(cudaFree(g_carry));
  cudaSafeCall(cudaFree(g_carryl));
  cudaSafeCall(cudaFree(g_err));
  g_x = g_ct = g_ttp2 = g_ttp = g_ttp1 = nullptr;
  g_s = nullptr;
  g_xint = g_data = g_carry = nullptr;
  g_carryl = nullptr;
  g_err = nullptr;
}

void close_lucas(int* x_int) {
  free_host(x_int);
  free_gpu(1);
}
