// The device kernels and their launch functions. The kernels only stage values into
// block-shared memory, wait for each other and call the per-element arithmetic of
// core/kernel_math.h, which the host kernels share. Every launch goes through `launch`,
// the one place with the launch syntax.
#include <cstdint>

#include "core/kernel_math.h"
#include "core/kernels.h"

__constant__ double g_ttpinc[3];
__constant__ int g_qn[2];

cudaError_t set_ttpinc(double big, double small) {
  const double v[2] = {big, small};
  return cudaMemcpyToSymbol(g_ttpinc, v, sizeof v, 0, cudaMemcpyHostToDevice);
}

cudaError_t set_qn(int qn) {
  return cudaMemcpyToSymbol(g_qn, &qn, sizeof qn, 0, cudaMemcpyHostToDevice);
}

namespace {

// Runs kernel on blocks x threads on the default stream, without dynamic shared memory.
// The test suite compiles this file with the host compiler and runs the launch on its
// CPU harness (tests/emu) instead.
template <typename... P, typename... A>
void launch(void (*kernel)(P...), int blocks, int threads, A... args) {
#if defined(QM_KERNEL_EMU)
  emu_launch(kernel, blocks, threads, static_cast<P>(args)...);
#else
  kernel<<<blocks, threads>>>(static_cast<P>(args)...);
#endif
}

constexpr int carry_threads = 128;

}  // namespace

namespace gpu {

// Shape n/(4t) x t. In: x as n/2 complex points, ct. Out: x, the spectrum prepared for the
// second transform. Thread i handles points i and n/2 - i; thread 0 points 0 and n/4.
__global__ void square(int n, double* x, const double* ct) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i == 0) {
    square_point0(x[0], x[1]);
    square_middle(x[n / 2], x[n / 2 + 1]);
  } else {
    square_pair(x[2 * i], x[2 * i + 1], x[n - 2 * i], x[n - 2 * i + 1], ct[i], ct[n / 4 - i]);
  }
}

// Shape n/1024 x 128. In: digits, ttp (a_l and c_k), s (overflow words). Out: x_j = w_j d_j
// for the block's 1024 digits; thread (warp w, lane l) does digit 32g + l of groups
// g = w, w+4, ..., w+28.
__global__ void apply_weights(double* x, const int* digits, const double* ttp,
                              const unsigned* s) {
  __shared__ double a[32], a_half[32], c[32];
  __shared__ unsigned ov[32];
  const int b = blockIdx.x;
  const int l = threadIdx.x & 31;
  const int w = threadIdx.x >> 5;
  if (w == 0) {
    a[l] = ttp[2 * l];
    a_half[l] = a[l] * 0.5;
  } else if (w == 1) {
    const int k = 32 * b + l;
    c[l] = ttp[64 + 2 * k];
    ov[l] = s[2 * k + 1];
  }
  __syncthreads();
  for (int g = w; g < 32; g += 4) {
    const int j = 1024 * b + 32 * g + l;
    const double factor = digit_bit(ov[g], l) ? a_half[l] : a[l];
    x[j] = weight_digit(digits[j], c[g], factor);
  }
}

// Carry kernel body, shape n/L x 128 with L = 2^T; C is the carry type. In: x (the scaled,
// signed, weighted convolution), ttp, s, J and v. Out: x re-weighted, the block's first two
// digits in data, its carry out in carry[(b+1) mod blocks], digits with R = 1, and with
// E = 1 the round-off error in *err when it exceeds maxerr; with E = 0 only an
// unmeasurable value's 0.5. Rows of 128 digits are done
// one after another; within a row, two carry steps in parallel and the row's carry out
// handed to the next row.
template <int T, int E, int R, typename C>
__device__ void carry_body(double* x, int* digits, int* data, const double* ttp,
                           const unsigned* s, C* carry, float* err, float maxerr, int J,
                           int v) {
  constexpr int L = 1 << T;
  constexpr int groups = L / 32;
  constexpr int rows = L / carry_threads;
  __shared__ C slot[carry_threads + 1];
  __shared__ double a[32], a_half[32], bw[32], bw2[32];
  __shared__ double c[groups], d[groups];
  __shared__ unsigned sz[groups], ov[groups];
  __shared__ C running;

  const int b = blockIdx.x;
  const int t = threadIdx.x;
  const int l = t & 31;
  const int w = t >> 5;
  if (w == 0) {
    a[l] = ttp[2 * l];
    a_half[l] = a[l] * 0.5;
    bw[l] = ttp[2 * l + 1];
    bw2[l] = bw[l] + bw[l];
  } else if (w == 1 && l < groups) {
    const int k = b * groups + l;
    c[l] = ttp[64 + 2 * k];
    d[l] = ttp[65 + 2 * k];
    sz[l] = s[2 * k];
    ov[l] = s[2 * k + 1];
  }
  if (t == 0) running = 0;
  __syncthreads();

  const int qn = g_qn[0];
  float m = 0.0f;
  for (int r = 0; r < rows; ++r) {
    const int j = b * L + carry_threads * r + t;
    const int g = 4 * r + w;
    const int o = digit_bit(ov[g], l);
    const int W = qn + digit_bit(sz[g], l);
    const double y = unweight(x[j], bw[l], bw2[l], o, d[g]);
    if (E == 1) {
      const float e = round_error(y);
      if (r == 0) m = e > 0 ? e : 0.0f;
      else if (e > m) m = e;
    } else if (unmeasurable(y)) {
      m = 0.5f;
    }
    int64_t V = round_digit(y);
    if (t == 0) V += running;
    if (j == J) V -= v;
    int64_t low;
    slot[t + 1] = first_carry<C>(V, W, low);
    __syncthreads();

    int64_t digit;
    const int64_t dd = low + (t > 0 ? static_cast<int64_t>(slot[t]) : 0);
    slot[t] = static_cast<C>(second_carry(dd, W, digit));
    __syncthreads();

    if (t > 0) digit += slot[t - 1];
    if (t == 0) running = add_carry<C>(slot[carry_threads - 1], slot[carry_threads]);
    x[j] = reweight(static_cast<double>(digit), a[l], a_half[l], o, c[g]);
    if (R == 1) digits[j] = static_cast<int>(digit);
    if (r == 0 && t < 2) data[2 * b + t] = static_cast<int>(digit);
    __syncthreads();
  }

  if (m > maxerr) atomicMax(reinterpret_cast<int*>(err), __float_as_int(m));
  if (t == carry_threads - 1) carry[(b + 1) % gridDim.x] = running;
}

template <int T, int E, int R>
__global__ void rcb(double* x, int* digits, int* data, const double* ttp, const unsigned* s,
                    int* carry, float* err, float maxerr, int J, int v) {
  carry_body<T, E, R, int>(x, digits, data, ttp, s, carry, err, maxerr, J, v);
}

template <int T, int E, int R>
__global__ void rcbl(double* x, int* digits, int* data, const double* ttp, const unsigned* s,
                     long long* carry, float* err, float maxerr, int J, int v) {
  carry_body<T, E, R, long long>(x, digits, data, ttp, s, carry, err, maxerr, J, v);
}

// Splice body, shape ceil((n/L)/t) x t, one thread per carry block (half = L/2). In: data,
// carry, ttp1 (signed block weights), the constants. Out: the block's first two digits
// with the incoming carry, weighted into x and, with R = 1, into digits.
template <int R, typename C>
__device__ void splice_body(double* x, int* digits, int n, int half, const int* data,
                            const C* carry, const double* ttp1) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  const int64_t j = 2 * (static_cast<int64_t>(i) * half);
  if (j >= n) return;
  int big;
  double w, w1;
  splice_weights(ttp1[i], g_ttpinc[0], g_ttpinc[1], big, w, w1);
  C d0, d1;
  splice_digits<C>(data[2 * i], data[2 * i + 1], carry[i], g_qn[0] + big, d0, d1);
  x[j] = w * static_cast<double>(d0);
  x[j + 1] = w1 * static_cast<double>(d1);
  if (R == 1) {
    digits[j] = static_cast<int>(d0);
    digits[j + 1] = static_cast<int>(d1);
  }
}

template <int R>
__global__ void splice(double* x, int* digits, int n, int half, const int* data,
                       const int* carry, const double* ttp1) {
  splice_body<R, int>(x, digits, n, half, data, carry, ttp1);
}

template <int R>
__global__ void splicel(double* x, int* digits, int n, int half, const int* data,
                        const long long* carry, const double* ttp1) {
  splice_body<R, long long>(x, digits, n, half, data, carry, ttp1);
}

}  // namespace gpu

void square(int blocks, int threads, int n, double* x, const double* ct) {
  launch(gpu::square, blocks, threads, n, x, ct);
}

void apply_weights(int blocks, int threads, double* x, const int* digits, const double* ttp,
                   const unsigned* s) {
  launch(gpu::apply_weights, blocks, threads, x, digits, ttp, s);
}

template <int T, int E, int R>
void rcb(int blocks, int threads, double* x, int* digits, int* data, const double* ttp,
         const unsigned* s, int* carry, float* err, float maxerr, int J, int v) {
  launch(gpu::rcb<T, E, R>, blocks, threads, x, digits, data, ttp, s, carry, err, maxerr, J, v);
}

template <int T, int E, int R>
void rcbl(int blocks, int threads, double* x, int* digits, int* data, const double* ttp,
          const unsigned* s, long long* carry, float* err, float maxerr, int J, int v) {
  launch(gpu::rcbl<T, E, R>, blocks, threads, x, digits, data, ttp, s, carry, err, maxerr, J,
         v);
}

template <int R>
void splice(int blocks, int threads, double* x, int* digits, int n, int half, const int* data,
            const int* carry, const double* ttp1) {
  launch(gpu::splice<R>, blocks, threads, x, digits, n, half, data, carry, ttp1);
}

template <int R>
void splicel(int blocks, int threads, double* x, int* digits, int n, int half,
             const int* data, const long long* carry, const double* ttp1) {
  launch(gpu::splicel<R>, blocks, threads, x, digits, n, half, data, carry, ttp1);
}

QM_INSTANTIATE_KERNELS()

namespace gpu {

// Shape n/512 x 512 in the memory test: one element of block `from` onto block `to`.
__global__ void copy_kernel(double* area, int n, int from, int to) {
  const int64_t t = int64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  copy_element(area, n, from, to, t);
}

// Same shape: counts the elements of a and b that differ; matches cost no traffic.
__global__ void compare_kernel(const double* a, const double* b, int* errors) {
  const int64_t t = int64_t{blockIdx.x} * blockDim.x + threadIdx.x;
  if (element_differs(a[t], b[t])) atomicAdd(errors, 1);
}

}  // namespace gpu

void copy_kernel(int blocks, int threads, double* area, int n, int from, int to) {
  launch(gpu::copy_kernel, blocks, threads, area, n, from, to);
}

void compare_kernel(int blocks, int threads, const double* a, const double* b, int* errors) {
  launch(gpu::compare_kernel, blocks, threads, a, b, errors);
}

namespace {

// Lowers *limit to the smallest block limit over the kernels given; the first error ends
// the query.
template <typename... K>
cudaError_t smallest_limit(int* limit, K*... kernels) {
  cudaError_t err = cudaSuccess;
  auto ask = [&](auto* kernel) {
    cudaFuncAttributes a;
    if (err != cudaSuccess) return;
    err = cudaFuncGetAttributes(&a, kernel);
    if (err == cudaSuccess && a.maxThreadsPerBlock < *limit) *limit = a.maxThreadsPerBlock;
  };
  (ask(kernels), ...);
  return err;
}

template <int T>
cudaError_t carry_limit(int* limit) {
  return smallest_limit(limit, gpu::rcb<T, 0, 0>, gpu::rcb<T, 1, 0>, gpu::rcb<T, 1, 1>,
                        gpu::rcbl<T, 0, 0>, gpu::rcbl<T, 1, 0>, gpu::rcbl<T, 1, 1>);
}

}  // namespace

cudaError_t kernel_limits(qm_kernel_limits* out) {
  *out = {1024, 1024, 1024, 1024, 1024};
  cudaError_t err = smallest_limit(&out->square, gpu::square);
  if (err == cudaSuccess) err = smallest_limit(&out->weights, gpu::apply_weights);
  if (err == cudaSuccess) err = carry_limit<7>(&out->carry);
  if (err == cudaSuccess) err = carry_limit<8>(&out->carry);
  if (err == cudaSuccess) err = carry_limit<9>(&out->carry);
  if (err == cudaSuccess) err = carry_limit<10>(&out->carry);
  if (err == cudaSuccess)
    err = smallest_limit(&out->splice, gpu::splice<0>, gpu::splice<1>, gpu::splicel<0>,
                         gpu::splicel<1>);
  if (err == cudaSuccess)
    err = smallest_limit(&out->memtest, gpu::copy_kernel, gpu::compare_kernel);
  return err;
}
