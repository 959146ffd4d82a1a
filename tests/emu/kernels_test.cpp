// The device kernels as written for the GPU, run on the CPU harness, against the host
// kernels on the same inputs: every output must agree bit for bit. Inputs come from the
// real pipeline (weighting, transform, squaring, transform) of random residues.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "emu/emu_kernels.h"
#include "support/device_fixture.h"

namespace {

struct length_case {
  int q, n;
  std::vector<int> square_threads;  // each divides n/4
};
// Carry blocks of 128 digits at 1K, of 256 just above the 10239 boundary, of 512 at 64K and
// of 1024 at 128K.
const length_case lengths[] = {{9941, 1024, {32, 256}},
                               {190027, 10240, {32, 512}},
                               {1257787, 65536, {32, 1024}},
                               {2500009, 131072, {32, 1024}}};

class EmuKernels : public device_fixture {
 protected:
  void start(int q_, int n_) {
    device_fixture::start(q_, n_);
    emu::take_host_constants();
  }
  // Puts the digits of a random residue in g_xint and, weighted, in g_x.
  void weighted(unsigned seed) {
    const std::vector<int> d = random_digits(q, n, seed);
    cudaMemcpy(g_xint, d.data(), sizeof(int) * d.size(), cudaMemcpyHostToDevice);
    apply_weights(n / 1024, 128, g_x, g_xint, g_ttp, g_s);
  }
  void transform() {
    auto* points = reinterpret_cast<cufftDoubleComplex*>(g_x);
    cufftExecZ2Z(g_plan, points, points, CUFFT_INVERSE);
  }
  // The input of the carry kernels: the squared residue, still weighted and scaled.
  std::vector<double> convolution(unsigned seed) {
    weighted(seed);
    transform();
    square(n / (4 * 256), 256, n, g_x, g_ct);
    transform();
    return download(g_x, n);
  }
};

TEST_F(EmuKernels, ApplyWeights) {
  for (const length_case& c : lengths) {
    start(c.q, c.n);
    weighted(11);
    const device_array<double> got(std::vector<double>(n, -1.0));
    emu::apply_weights(n / 1024, 128, got, g_xint, g_ttp, g_s);
    EXPECT_TRUE(same_bits(download(g_x, n), got.get())) << "n " << n;
  }
}

TEST_F(EmuKernels, SquareAtEveryShape) {
  for (const length_case& c : lengths) {
    start(c.q, c.n);
    weighted(12);
    transform();
    const std::vector<double> in = download(g_x, n);
    for (const int t : c.square_threads) {
      const device_array<double> want(in), got(in);
      square(n / (4 * t), t, n, want, g_ct);
      emu::square(n / (4 * t), t, n, got, g_ct);
      EXPECT_TRUE(same_bits(want.get(), got.get())) << "n " << n << " threads " << t;
    }
  }
}

// One carry kernel of each backend with the same variant. A launch costs 3n/128 barriers of
// the 128-thread team: about a second at 64K and three at 128K here, many times that under
// ThreadSanitizer. So at those lengths only the full variant runs, 32-bit carries at 64K
// and 64-bit at 128K; the code that depends on the carry type, on E or on R is the same at
// every T and runs in full at 1K and 10K.
template <typename C>
using carry_fn = void (*)(int, int, double*, int*, int*, const double*, const unsigned*, C*,
                          float*, float, int, int);
template <typename C>
struct carry_pair {
  const char* name;
  int T, variant;  // variant E + R
  carry_fn<C> host, emulated;
};
#define EMU_PAIR(K, T, E, R) \
  {#K "<" #T "," #E "," #R ">", T, E + R, &::K<T, E, R>, &emu::K<T, E, R>}
const carry_pair<int> rcb_pairs[] = {
    EMU_PAIR(rcb, 7, 0, 0), EMU_PAIR(rcb, 7, 1, 0), EMU_PAIR(rcb, 7, 1, 1),
    EMU_PAIR(rcb, 8, 0, 0), EMU_PAIR(rcb, 8, 1, 0), EMU_PAIR(rcb, 8, 1, 1),
    EMU_PAIR(rcb, 9, 1, 1),
};
const carry_pair<long long> rcbl_pairs[] = {
    EMU_PAIR(rcbl, 7, 0, 0), EMU_PAIR(rcbl, 7, 1, 0), EMU_PAIR(rcbl, 7, 1, 1),
    EMU_PAIR(rcbl, 8, 0, 0), EMU_PAIR(rcbl, 8, 1, 0), EMU_PAIR(rcbl, 8, 1, 1),
    EMU_PAIR(rcbl, 10, 1, 1),
};
#undef EMU_PAIR

// What a carry kernel leaves behind.
template <typename C>
struct carry_out {
  std::vector<double> x;
  std::vector<int> digits, data;
  std::vector<C> carry;
  std::vector<float> err;
};

// The measured error needs E = 1; carry width does not depend on E and R, so the large
// input runs with the full variant only. At 64K and 128K one input: the one with carries
// beyond 32 bits, rows of both sizes in every block and an error that is not every row's.
struct carry_input {
  double scale;  // 2^28: carries far beyond 32 bits, every digit's error near 0.5
  float maxerr;
  int min_variant;  // E + R
  bool even_rows;   // scale only rows 0, 2, ... of 128 digits, so large rows meet small
  bool long_lengths;  // also at T = 9 and 10
};
const carry_input carry_inputs[] = {{1.0, 0.0f, 0, false, false},
                                    {1.0, 0.02f, 1, false, false},
                                    {268435456.0, 0.0f, 2, false, false},
                                    {268435456.0, 0.0f, 2, true, true}};

// The same in device memory.
template <typename C>
struct carry_mem {
  device_array<double> x;
  device_array<int> digits, data;
  device_array<C> carry;
  device_array<float> err;

  explicit carry_mem(const carry_out<C>& o)
      : x(o.x), digits(o.digits), data(o.data), carry(o.carry), err(o.err) {}
  carry_out<C> get() const { return {x.get(), digits.get(), data.get(), carry.get(), err.get()}; }
};

template <typename C>
carry_out<C> run_carry(carry_fn<C> kernel, int n, int L, const std::vector<double>& x,
                       float maxerr, int J, int v) {
  const int blocks = n / L;
  // Filled with values no kernel writes, so that a write of the wrong backend shows.
  const carry_mem<C> m(carry_out<C>{x, std::vector<int>(n, 0x5a5a5a5a),
                                    std::vector<int>(2 * blocks, 0x5a5a5a5a),
                                    std::vector<C>(blocks, C{0x5a5a5a5a}), {0.0f}});
  kernel(blocks, 128, m.x, m.digits, m.data, g_ttp, g_s, m.carry, m.err, maxerr, J, v);
  return m.get();
}

template <typename C>
void compare_carries(EmuKernels& f, std::span<const carry_pair<C>> pairs,
                     const std::vector<double>& conv, int q, int n) {
  const int T = carry_block_log2(n);
  // The subtracted 2 lands in the middle of a carry block well inside the number.
  int J, s;
  bit_position(q, n, q / 3 + 5, &J, &s);
  for (const carry_pair<C>& p : pairs) {
    if (p.T != T) continue;
    for (const carry_input& in : carry_inputs) {
      if (p.variant < in.min_variant || (T > 8 && !in.long_lengths)) continue;
      std::vector<double> x = conv;
      for (size_t j = 0; j < x.size(); ++j)
        if (!in.even_rows || j / 128 % 2 == 0) x[j] *= in.scale;
      const carry_out<C> want = run_carry(p.host, n, 1 << T, x, in.maxerr, J, 1 << s);
      const carry_out<C> got = run_carry(p.emulated, n, 1 << T, x, in.maxerr, J, 1 << s);
      const std::string at = std::string(p.name) + " n " + std::to_string(n) + " scale " +
                             std::to_string(in.scale) + (in.even_rows ? " (even rows)" : "") +
                             " maxerr " + std::to_string(in.maxerr);
      EXPECT_TRUE(same_bits(want.x, got.x)) << at << ": x";
      EXPECT_TRUE(same_bits(want.digits, got.digits)) << at << ": digits";
      EXPECT_TRUE(same_bits(want.data, got.data)) << at << ": data";
      EXPECT_TRUE(same_bits(want.carry, got.carry)) << at << ": carry";
      EXPECT_TRUE(same_bits(want.err, got.err)) << at << ": err";
      if (f.HasFailure()) return;
    }
  }
}

TEST_F(EmuKernels, EveryCarryVariant) {
  for (const length_case& c : lengths) {
    start(c.q, c.n);
    const std::vector<double> conv = convolution(13);
    compare_carries<int>(*this, rcb_pairs, conv, q, n);
    compare_carries<long long>(*this, rcbl_pairs, conv, q, n);
    if (HasFailure()) return;
  }
}

constexpr carry_fn<int> host_rcb[] = {&::rcb<7, 1, 1>, &::rcb<8, 1, 1>, &::rcb<9, 1, 1>,
                                       &::rcb<10, 1, 1>};
constexpr carry_fn<long long> host_rcbl[] = {&::rcbl<7, 1, 1>, &::rcbl<8, 1, 1>,
                                             &::rcbl<9, 1, 1>, &::rcbl<10, 1, 1>};

TEST_F(EmuKernels, BothSplices) {
  for (const length_case& c : lengths) {
    start(c.q, c.n);
    const int T = carry_block_log2(n);
    const int L = 1 << T;
    const int blocks = n / L;
    const std::vector<double> conv = convolution(14);
    for (const double scale : {1.0, 268435456.0}) {
      std::vector<double> x = conv;
      for (double& e : x) e *= scale;
      // The host carry kernels' outputs (variant E, R = 1, 1 at this T) are the splices'
      // inputs.
      const carry_out<int> narrow = run_carry(host_rcb[T - 7], n, L, x, 0.0f, -1, 0);
      const carry_out<long long> wide = run_carry(host_rcbl[T - 7], n, L, x, 0.0f, -1, 0);
      // Some threads are without a carry block: below 64K at 32 threads a block, below 128K
      // at 128.
      for (const int t : {32, 128}) {
        const int sb = (blocks + t - 1) / t;
        const std::string at = "n " + std::to_string(n) + " scale " + std::to_string(scale) +
                               " threads " + std::to_string(t);
        for (const int R : {0, 1}) {
          const carry_mem<int> want(narrow), got(narrow);
          (R ? &::splice<1> : &::splice<0>)(sb, t, want.x, want.digits, n, L / 2, want.data,
                                            want.carry, g_ttp1);
          (R ? &emu::splice<1> : &emu::splice<0>)(sb, t, got.x, got.digits, n, L / 2, got.data,
                                                  got.carry, g_ttp1);
          EXPECT_TRUE(same_bits(want.x.get(), got.x.get())) << at << " splice R " << R;
          EXPECT_TRUE(same_bits(want.digits.get(), got.digits.get())) << at << " splice R " << R;
          const carry_mem<long long> wl(wide), gl(wide);
          (R ? &::splicel<1> : &::splicel<0>)(sb, t, wl.x, wl.digits, n, L / 2, wl.data,
                                              wl.carry, g_ttp1);
          (R ? &emu::splicel<1> : &emu::splicel<0>)(sb, t, gl.x, gl.digits, n, L / 2, gl.data,
                                                    gl.carry, g_ttp1);
          EXPECT_TRUE(same_bits(wl.x.get(), gl.x.get())) << at << " splicel R " << R;
          EXPECT_TRUE(same_bits(wl.digits.get(), gl.digits.get())) << at << " splicel R " << R;
        }
      }
    }
  }
}

TEST_F(EmuKernels, CopyAndCompare) {
  // Four blocks of n = 4096 doubles, shape n/512 x 512 as in the memory test.
  const int n4 = 4096, threads = 512;
  std::mt19937_64 rng(15);
  std::vector<double> area(4 * n4);
  for (double& e : area) e = static_cast<double>(static_cast<int64_t>(rng())) * 0x1p-40;
  const device_array<double> want(area), got(area);
  ::copy_kernel(n4 / threads, threads, want, n4, 1, 3);
  emu::copy_kernel(n4 / threads, threads, got, n4, 1, 3);
  EXPECT_TRUE(same_bits(want.get(), got.get()));

  // Mismatches scattered over every block, a NaN on both sides (never equal) and a signed
  // zero (equal); the counter starts above zero and only grows.
  std::vector<double> a(area.begin(), area.begin() + n4), b = a;
  for (const int i : {0, 511, 512, 2047, 4095}) b[i] = -b[i];
  a[100] = b[100] = std::nan("");
  a[200] = 0.0;
  b[200] = -0.0;
  const device_array<double> da(a), db(b);
  const device_array<int> host_errors(std::vector<int>{5}), emu_errors(std::vector<int>{5});
  ::compare_kernel(n4 / threads, threads, da, db, host_errors);
  emu::compare_kernel(n4 / threads, threads, da, db, emu_errors);
  EXPECT_EQ(host_errors.get()[0], 5 + 6);
  EXPECT_EQ(emu_errors.get()[0], host_errors.get()[0]);
}

}  // namespace
