// The one place that decides where the accelerator runtime and FFT names come from:
// the vendor headers in the GPU build, the host stand-in otherwise. Host code calls
// the runtime by its own names (cudaMalloc, cufftExecZ2Z, ...) through this header only.
#pragma once

#if defined(QM_CUDA_BACKEND)
#include <cuda_runtime.h>
#include <cufft.h>
#else
#include "core/host/runtime.h"
#endif

// Host and device: per-element arithmetic in core/kernel_math.h is compiled for both.
#if defined(__CUDACC__)
#define QM_HD __host__ __device__ __forceinline__
#else
#define QM_HD inline
#endif
