// The device kernel source itself, built with the host compiler on the CPU harness. The
// headers it includes are taken first, at file scope, so that their include guards keep
// them out of the namespace the source is placed in; the unnamed namespace gives its
// __shared__ variables the internal linkage the harness needs.
#include "emu/emu_kernels.h"

#include <math.h>

#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "core/kernel_math.h"
#include "core/kernels.h"
#include "emu/emu_runtime.h"

#define QM_KERNEL_EMU 1
namespace emu_dev {
namespace {
#include "core/cuda/kernels.cu"
}  // namespace
}  // namespace emu_dev

namespace emu {

void set_ttpinc(double big, double small) { emu_dev::set_ttpinc(big, small); }
void set_qn(int qn) { emu_dev::set_qn(qn); }
void take_host_constants() {
  set_ttpinc(::g_ttpinc[0], ::g_ttpinc[1]);
  set_qn(::g_qn[0]);
}
cudaError_t kernel_limits(qm_kernel_limits* out) { return emu_dev::kernel_limits(out); }

void square(int blocks, int threads, int n, double* x, const double* ct) {
  emu_dev::square(blocks, threads, n, x, ct);
}

void apply_weights(int blocks, int threads, double* x, const int* digits, const double* ttp,
                   const unsigned* s) {
  emu_dev::apply_weights(blocks, threads, x, digits, ttp, s);
}

template <int T, int E, int R>
void rcb(int blocks, int threads, double* x, int* digits, int* data, const double* ttp,
         const unsigned* s, int* carry, float* err, float maxerr, int J, int v) {
  emu_dev::rcb<T, E, R>(blocks, threads, x, digits, data, ttp, s, carry, err, maxerr, J, v);
}

template <int T, int E, int R>
void rcbl(int blocks, int threads, double* x, int* digits, int* data, const double* ttp,
          const unsigned* s, long long* carry, float* err, float maxerr, int J, int v) {
  emu_dev::rcbl<T, E, R>(blocks, threads, x, digits, data, ttp, s, carry, err, maxerr, J, v);
}

template <int R>
void splice(int blocks, int threads, double* x, int* digits, int n, int half, const int* data,
            const int* carry, const double* ttp1) {
  emu_dev::splice<R>(blocks, threads, x, digits, n, half, data, carry, ttp1);
}

template <int R>
void splicel(int blocks, int threads, double* x, int* digits, int n, int half,
             const int* data, const long long* carry, const double* ttp1) {
  emu_dev::splicel<R>(blocks, threads, x, digits, n, half, data, carry, ttp1);
}

void copy_kernel(int blocks, int threads, double* area, int n, int from, int to) {
  emu_dev::copy_kernel(blocks, threads, area, n, from, to);
}

void compare_kernel(int blocks, int threads, const double* a, const double* b, int* errors) {
  emu_dev::compare_kernel(blocks, threads, a, b, errors);
}

QM_INSTANTIATE_KERNELS()

}  // namespace emu
