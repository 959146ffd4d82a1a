#include "core/square.h"

#include <cstdint>

#include "base/checks.h"
#include "base/settings.h"
#include "core/kernels.h"
#include "core/layout.h"
#if defined(QM_HOST_BACKEND)
#include "core/host/fused_square.h"
#endif

namespace {

using carry32 = void (*)(int, int, double*, int*, int*, const double*, const unsigned*, int*,
                         float*, float, int, int);
using carry64 = void (*)(int, int, double*, int*, int*, const double*, const unsigned*,
                         long long*, float*, float, int, int);

// [T - 7][variant], variant 0: E,R = 0,0; 1: 1,0; 2: 1,1.
template <int T>
constexpr carry32 rcb_row[3] = {&rcb<T, 0, 0>, &rcb<T, 1, 0>, &rcb<T, 1, 1>};
template <int T>
constexpr carry64 rcbl_row[3] = {&rcbl<T, 0, 0>, &rcbl<T, 1, 0>, &rcbl<T, 1, 1>};
constexpr const carry32* rcb_table[4] = {rcb_row<7>, rcb_row<8>, rcb_row<9>, rcb_row<10>};
constexpr const carry64* rcbl_table[4] = {rcbl_row<7>, rcbl_row<8>, rcbl_row<9>, rcbl_row<10>};

// One in-place transform of the step; a failure is reported and ends the step.
bool transform(cufftDoubleComplex* points) {
  const cufftResult r = cufftExecZ2Z(g_plan, points, points, CUFFT_INVERSE);
  if (r == CUFFT_SUCCESS) return true;
  report_cufft_error(r, __FILE__, __LINE__, true);
  return false;
}

}  // namespace

float lucas_square(int q, int n, int j, int, int* offset, float* maxerr, int flags) {
  // 1. Carry block length.
  const int T = carry_block_log2(n);
  const int L = 1 << T;
  // 2. New offset and the place of the shifted 2.
  *offset = *offset >= q - *offset ? *offset - (q - *offset) : *offset + *offset;
  const int c = *offset + 1 == q ? 0 : *offset + 1;
  int J, s;
  bit_position(q, n, c, &J, &s);
  const int v = 1 << s;
  // An interval of 0 or less means no periodic measurement.
  const int R = flags & QM_SQ_FULL;
  const int E = (R || (g_ei > 0 && j % g_ei == 0)) ? 1 : 0;
  const int blocks = n / L;
#if defined(QM_HOST_BACKEND)
  // 3-7 in three passes of the host's own transform (core/host/fused_square.h); when the
  // error is not read back, the last pass waits for the next step's first.
  if (fused_length(n)) {
    const bool later = (flags & (QM_SQ_FULL | QM_SQ_READ)) == 0;
    const cufftResult r = fused_square(j, n, E, R, g_bc != 0, J, v, *maxerr, later);
    if (r != CUFFT_SUCCESS) {
      report_cufft_error(r, __FILE__, __LINE__, true);
      return -1.0f;
    }
  } else
#endif
  {
    // 3-5. Transform, square, transform.
    auto* points = reinterpret_cast<cufftDoubleComplex*>(g_x);
    if (!transform(points)) return -1.0f;
    square(n / (4 * g_thr[0]), g_thr[0], n, g_x, g_ct);
    if (!transform(points)) return -1.0f;
#if defined(QM_HOST_BACKEND)
    qm_fault_transform(j, g_x, n);  // test seam of the host stand-in, see runtime.h
#endif
    // 6. Carries.
    const int variant = E + R;
    if (g_bc == 0)
      rcb_table[T - 7][variant](blocks, 128, g_x, g_xint, g_data, g_ttp, g_s, g_carry, g_err,
                                *maxerr, J, v);
    else
      rcbl_table[T - 7][variant](blocks, 128, g_x, g_xint, g_data, g_ttp, g_s, g_carryl,
                                 g_err, *maxerr, J, v);
    // 7. Splice.
    const int sblocks = (blocks + g_thr[1] - 1) / g_thr[1];
    if (g_bc == 0) {
      if (R) splice<1>(sblocks, g_thr[1], g_x, g_xint, n, L / 2, g_data, g_carry, g_ttp1);
      else splice<0>(sblocks, g_thr[1], g_x, g_xint, n, L / 2, g_data, g_carry, g_ttp1);
    } else {
      if (R) splicel<1>(sblocks, g_thr[1], g_x, g_xint, n, L / 2, g_data, g_carryl, g_ttp1);
      else splicel<0>(sblocks, g_thr[1], g_x, g_xint, n, L / 2, g_data, g_carryl, g_ttp1);
    }
  }
#if defined(QM_HOST_BACKEND)
  qm_fault_digits(j, g_x);  // test seam of the host stand-in, see runtime.h
#endif
  // 8. Read-back, and with it the status of every launch of the step.
  if (flags & (QM_SQ_FULL | QM_SQ_READ)) {
    float e = 0.0f;
    if (readBack(&e, g_err, sizeof e) != cudaSuccess) return -1.0f;
#if defined(QM_HOST_BACKEND)
    e = qm_fault_error(j, e);  // test seam of the host stand-in, see runtime.h
#endif
    if (e > *maxerr) *maxerr = e;
    return e;
  }
  // 9. Polite wait.
  if (g_pf && g_po > 0 && j % g_po == 0) {
    if (report_sync_error(launch_status(cudaDeviceSynchronize()), __FILE__, __LINE__) != cudaSuccess)
      return -1.0f;
  }
  return 0.0f;
}

void reset_err(float* maxerr, float factor) {
  cudaSafeCall(cudaMemset(g_err, 0, sizeof(float)));
  *maxerr = factor * *maxerr;
}
