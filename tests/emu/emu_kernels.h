// The launch functions of core/cuda/kernels.cu, compiled for the CPU harness
// (emu/emu_runtime.h). Same signatures and promises as core/kernels.h; the device
// constants are the harness's own, set through emu::set_ttpinc and emu::set_qn.
#pragma once

#include "core/kernels.h"

namespace emu {

void set_ttpinc(double big, double small);
void set_qn(int qn);
// The constants the host's set-up uploaded (write_gpu_data), given to the harness too.
void take_host_constants();
cudaError_t kernel_limits(qm_kernel_limits* out);

void square(int blocks, int threads, int n, double* x, const double* ct);
void apply_weights(int blocks, int threads, double* x, const int* digits, const double* ttp,
                   const unsigned* s);
// Instantiated for T = 7 .. 10 and (E, R) = (0, 0), (1, 0), (1, 1).
template <int T, int E, int R>
void rcb(int blocks, int threads, double* x, int* digits, int* data, const double* ttp,
         const unsigned* s, int* carry, float* err, float maxerr, int J, int v);
template <int T, int E, int R>
void rcbl(int blocks, int threads, double* x, int* digits, int* data, const double* ttp,
          const unsigned* s, long long* carry, float* err, float maxerr, int J, int v);
template <int R>
void splice(int blocks, int threads, double* x, int* digits, int n, int half, const int* data,
            const int* carry, const double* ttp1);
template <int R>
void splicel(int blocks, int threads, double* x, int* digits, int n, int half,
             const int* data, const long long* carry, const double* ttp1);
void copy_kernel(int blocks, int threads, double* area, int n, int from, int to);
void compare_kernel(int blocks, int threads, const double* a, const double* b, int* errors);

}  // namespace emu
