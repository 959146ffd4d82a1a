// Runs device kernel sources on the CPU with the execution model they are written for.
// Include this before a kernel source; it supplies the few device names the kernels use.
//
// - A launch of B blocks x T threads runs on a team of T host threads, one per GPU thread,
//   each with its own threadIdx, blockIdx, blockDim and gridDim. The blocks run one after
//   another, last block first, so a kernel that relies on block order shows it.
// - __shared__ variables are static storage kept in one linker section. Before each block
//   the whole section is filled with 0xff bytes (NaN doubles, -1 integers), so a block sees
//   nothing that an earlier block left there; the team starts a block only after the fill.
//   Kernels that declare __shared__ variables must have internal linkage (put the source
//   inside an unnamed namespace): the compiler refuses to mix inline and plain definitions
//   in one named section.
// - __syncthreads() is a barrier of the team. A thread that returns from the kernel leaves
//   the barrier, as on the device, so the rest of the team does not wait for it.
// - atomicMax and atomicAdd are real atomic operations on the memory given.
// - A launch goes through the host stand-in's launch protocol (qm_launch in runtime.h), as
//   a host kernel's does: a shape or memory the stand-in refuses, or a pending fault, and
//   the kernel does not run, with the error recorded as a device records it; otherwise
//   device memory is open to the team until the launch ends. The device memory checked is
//   the kernel's pointer arguments; __constant__ variables are host statics.
// - One launch at a time: launches from two host threads at once end the process.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <type_traits>

#include "core/accel.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __constant__
#define __shared__ static __attribute__((section("qm_emu_shared")))

struct uint3 {
  unsigned x, y, z;
};
struct dim3 {
  unsigned x = 1, y = 1, z = 1;
};

extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

void __syncthreads();

int atomicMax(int* address, int value);
unsigned atomicMax(unsigned* address, unsigned value);
int atomicAdd(int* address, int value);
unsigned atomicAdd(unsigned* address, unsigned value);
unsigned long long atomicAdd(unsigned long long* address, unsigned long long value);

inline int __float_as_int(float x) { return std::bit_cast<int>(x); }
inline float __int_as_float(int x) { return std::bit_cast<float>(x); }

// Runs block() for every block on a team of `threads` host threads (see above) when the
// stand-in accepts the launch of that shape on `device_memory`.
void emu_run(int blocks, int threads, std::initializer_list<const void*> device_memory,
             const std::function<void()>& block);

// A kernel argument as the launch check sees it: a pointer is device memory; any other
// value is none (null, which the check passes over).
template <typename T>
const void* emu_device_memory(T arg) {
  if constexpr (std::is_pointer_v<T>) return arg;
  else return nullptr;
}

// The launch syntax of the kernel sources under this harness.
template <typename... P, typename... A>
void emu_launch(void (*kernel)(P...), int blocks, int threads, A... args) {
  emu_run(blocks, threads, {emu_device_memory(static_cast<P>(args))...},
          [&] { kernel(static_cast<P>(args)...); });
}

// How many launches have run (tests check that work went through the harness); a refused
// launch does not count.
uint64_t emu_launch_count();
