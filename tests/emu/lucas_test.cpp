// Lucas-Lehmer steps with every kernel launch on the device kernels as written for the GPU
// (on the CPU harness) and the transforms from the host stand-in, against GMP.
#include <gtest/gtest.h>

#include <vector>

#include "emu/emu_kernels.h"
#include "support/device_fixture.h"
#include "support/oracle.h"

namespace {

using carry32 = void (*)(int, int, double*, int*, int*, const double*, const unsigned*, int*,
                         float*, float, int, int);
using carry64 = void (*)(int, int, double*, int*, int*, const double*, const unsigned*,
                         long long*, float*, float, int, int);
// Carry blocks of 128 digits; [variant], variant = E + R.
constexpr carry32 rcb7[3] = {&emu::rcb<7, 0, 0>, &emu::rcb<7, 1, 0>, &emu::rcb<7, 1, 1>};
constexpr carry64 rcbl7[3] = {&emu::rcbl<7, 0, 0>, &emu::rcbl<7, 1, 0>, &emu::rcbl<7, 1, 1>};

class EmuLucas : public device_fixture {
 protected:
  void start(int q_, int n_) {
    device_fixture::start(q_, n_);
    emu::take_host_constants();
  }
  // One squaring step in the order the program's step takes (n below 10240, so L = 128):
  // new offset, transform, square, transform, carries, splice. Returns *g_err.
  float step(int* offset, int variant, float maxerr) {
    const int L = 128;
    *offset = *offset >= q - *offset ? *offset - (q - *offset) : *offset + *offset;
    const int c = *offset + 1 == q ? 0 : *offset + 1;
    int J, s;
    bit_position(q, n, c, &J, &s);
    auto* points = reinterpret_cast<cufftDoubleComplex*>(g_x);
    cufftExecZ2Z(g_plan, points, points, CUFFT_INVERSE);
    emu::square(n / (4 * g_thr[0]), g_thr[0], n, g_x, g_ct);
    cufftExecZ2Z(g_plan, points, points, CUFFT_INVERSE);
    const int blocks = n / L;
    const int sblocks = (blocks + g_thr[1] - 1) / g_thr[1];
    const int R = variant == 2;
    if (g_bc == 0) {
      rcb7[variant](blocks, 128, g_x, g_xint, g_data, g_ttp, g_s, g_carry, g_err, maxerr, J,
                    1 << s);
      (R ? &emu::splice<1> : &emu::splice<0>)(sblocks, g_thr[1], g_x, g_xint, n, L / 2, g_data,
                                              g_carry, g_ttp1);
    } else {
      rcbl7[variant](blocks, 128, g_x, g_xint, g_data, g_ttp, g_s, g_carryl, g_err, maxerr, J,
                     1 << s);
      (R ? &emu::splicel<1> : &emu::splicel<0>)(sblocks, g_thr[1], g_x, g_xint, n, L / 2,
                                                g_data, g_carryl, g_ttp1);
    }
    return download(g_err, 1)[0];
  }
};

TEST_F(EmuLucas, FortyStepsAgreeWithGmp) {
  const int steps = 40;
  for (const int bc : {0, 1}) {
    g_bc = bc;
    start(9941, 1024);
    int offset = 1234;
    std::vector<int> digits(n);
    place_start_value(digits.data(), nullptr, q, n, offset);
    cudaMemcpy(g_xint, digits.data(), sizeof(int) * n, cudaMemcpyHostToDevice);
    emu::apply_weights(n / 1024, 128, g_x, g_xint, g_ttp, g_s);

    const big m = mersenne(q);
    big s(4);
    for (int k = 1; k <= steps; ++k) {
      // Every variant in turn; the digits are written (and checked) every fourth step.
      const int variant = k % 4 == 0 ? 2 : k % 2;
      const float err = step(&offset, variant, 0.0f);
      ll_step(s, q, m);
      if (variant != 2) continue;
      const std::vector<int> d = download(g_xint, n);
      EXPECT_EQ(mpz_cmp(value_of_digits(d, q), rotate_left(s, q, offset)), 0)
          << "64-bit carries " << bc << ", step " << k;
      EXPECT_GT(err, 0.0f) << k;
      EXPECT_LT(err, 0.2f) << k;
      if (HasFailure()) return;
    }
  }
}

}  // namespace
