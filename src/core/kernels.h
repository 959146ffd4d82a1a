// Launch functions of the device kernels, the same for both backends: the GPU build runs
// them on the device (core/cuda/kernels.cu), the host build on OpenMP threads
// (core/host/kernels.cpp). Each takes its launch shape (blocks x threads) first; the
// shapes the squaring step uses are given with each kernel. A launch returns nothing: a
// refused launch or a fault during it shows at the next read-back, through
// cudaGetLastError and the copy's own status.
#pragma once

#include <cstdint>

#include "core/accel.h"

// The device constants: (2^((n-r)/n), 2^(-r/n)), the factors from the weight of digit j to
// that of digit j+1 when j is big and small; and Q = floor(q/n), the small digit width.
// Return the upload's status.
cudaError_t set_ttpinc(double big, double small);
cudaError_t set_qn(int qn);

// The largest block each kernel can run with on this device, asked of the runtime for
// every kernel the program launches (cudaFuncGetAttributes): the squaring kernel, the
// weighting kernel, the carry kernels, the splice kernels, the memory test's kernels.
struct qm_kernel_limits {
  int square, weights, carry, splice, memtest;
};
// cudaSuccess and the limits, or the runtime's error when the binary holds no code the
// device can run.
cudaError_t kernel_limits(qm_kernel_limits* out);

#if !defined(QM_CUDA_BACKEND)
// In the host build the device constants are plain globals (read by tests).
extern double g_ttpinc[3];
extern int g_qn[2];
#endif

// Pointwise squaring between the two transforms, in place on the n/2 complex points of x.
// Shape n/(4t) x t: thread i handles points i and n/2 - i (thread 0: points 0 and n/4).
// ct holds 0.5*cos(2*pi*i/n) for 1 <= i < n/4.
void square(int blocks, int threads, int n, double* x, const double* ct);

// x_j = w_j * digits_j for 1024 digits per block. Shape n/1024 x 128.
void apply_weights(int blocks, int threads, double* x, const int* digits, const double* ttp,
                   const unsigned* s);

// Carry kernel for carry blocks of L = 2^T digits, shape n/L x 128: removes weight and
// scale from x, rounds, subtracts v at digit J, balances each block with its own carries
// and re-weights x. Leaves each block's first two digits in data[2b], data[2b+1] and the
// carry out of block b in carry[(b+1) mod blocks]. E = 1: raises *err to the block's
// largest round-off error when that exceeds maxerr. E = 0: raises it to 0.5 only for a
// value beyond any rounding (unmeasurable). R = 1: also writes the digits.
// rcb keeps carries in 32 bits (they must fit); rcbl in 64 bits.
template <int T, int E, int R>
void rcb(int blocks, int threads, double* x, int* digits, int* data, const double* ttp,
         const unsigned* s, int* carry, float* err, float maxerr, int J, int v);
template <int T, int E, int R>
void rcbl(int blocks, int threads, double* x, int* digits, int* data, const double* ttp,
          const unsigned* s, long long* carry, float* err, float maxerr, int J, int v);

// Adds the carry into each carry block's first two digits and re-weights them; one thread
// per carry block (half = L/2), threads at or beyond n/L do nothing. Shape
// ceil((n/L)/t) x t. ttp1 holds one signed weight per block (negative: the digit is big).
// R = 1: also writes the two digits.
template <int R>
void splice(int blocks, int threads, double* x, int* digits, int n, int half, const int* data,
            const int* carry, const double* ttp1);
template <int R>
void splicel(int blocks, int threads, double* x, int* digits, int n, int half,
             const int* data, const long long* carry, const double* ttp1);

// Memory test, shape (n / t) x t: thread i copies element i of block `from` onto block
// `to` of an area of n-element blocks (no bounds test: the shape covers n exactly).
void copy_kernel(int blocks, int threads, double* area, int n, int from, int to);
// Same shape: adds 1 to *errors, atomically, for every i with a[i] != b[i] as doubles.
void compare_kernel(int blocks, int threads, const double* a, const double* b, int* errors);

// Every carry and splice variant the squaring step launches. A backend that defines the
// templates above instantiates them all by writing QM_INSTANTIATE_KERNELS() in the
// namespace of its definitions.
#define QM_INSTANTIATE_CARRY(T, E, R)                                                  \
  template void rcb<T, E, R>(int, int, double*, int*, int*, const double*,             \
                             const unsigned*, int*, float*, float, int, int);          \
  template void rcbl<T, E, R>(int, int, double*, int*, int*, const double*,            \
                              const unsigned*, long long*, float*, float, int, int);
#define QM_INSTANTIATE_CARRY_T(T) \
  QM_INSTANTIATE_CARRY(T, 0, 0) QM_INSTANTIATE_CARRY(T, 1, 0) QM_INSTANTIATE_CARRY(T, 1, 1)
#define QM_INSTANTIATE_SPLICE(R)                                                        \
  template void splice<R>(int, int, double*, int*, int, int, const int*, const int*,   \
                          const double*);                                              \
  template void splicel<R>(int, int, double*, int*, int, int, const int*,              \
                           const long long*, const double*);
#define QM_INSTANTIATE_KERNELS()                                                         \
  QM_INSTANTIATE_CARRY_T(7) QM_INSTANTIATE_CARRY_T(8) QM_INSTANTIATE_CARRY_T(9)          \
  QM_INSTANTIATE_CARRY_T(10) QM_INSTANTIATE_SPLICE(0) QM_INSTANTIATE_SPLICE(1)
