// The harness itself: a team per block that really runs side by side and waits at the
// barrier, block-shared storage that is fresh for each block, threads that leave early,
// atomics across the whole grid, and launches the host stand-in refuses as a device would.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "support/device_fixture.h"
#include "emu/emu_runtime.h"

namespace {

// Each thread stages its id, waits, and reads its right neighbour's: without a barrier
// that lets the whole team run up to it, the neighbour's value is not there yet.
__global__ void neighbour(int* out) {
  __shared__ int stage[64];
  const int t = threadIdx.x;
  stage[t] = 1000 * blockIdx.x + t;
  __syncthreads();
  const int right = stage[(t + 1) % blockDim.x];
  __syncthreads();
  stage[t] = -right;  // a second round reuses the storage
  __syncthreads();
  out[blockIdx.x * blockDim.x + t] = right + stage[(t + 2) % blockDim.x] + gridDim.x;
}

TEST(EmuHarness, TeamWaitsAtTheBarrierWithItsOwnIds) {
  const int blocks = 3, threads = 64;
  const device_array<int> device_out(std::vector<int>(blocks * threads, 0));
  emu_launch(neighbour, blocks, threads, device_out.data());
  const std::vector<int> out = device_out.get();
  for (int b = 0; b < blocks; ++b)
    for (int t = 0; t < threads; ++t) {
      const int right = 1000 * b + (t + 1) % threads;
      const int right2 = 1000 * b + (t + 3) % threads;
      EXPECT_EQ(out[b * threads + t], right - right2 + blocks) << b << " " << t;
    }
}

// Thread 0 records what the block's storage holds before anyone writes it.
__global__ void first_look(unsigned* seen) {
  __shared__ unsigned cell;
  __shared__ double value;
  if (threadIdx.x == 0) {
    seen[2 * blockIdx.x] = cell;
    seen[2 * blockIdx.x + 1] = value != value;  // NaN
  }
  __syncthreads();
  if (threadIdx.x == 1) {
    cell = blockIdx.x;
    value = 1.0;
  }
}

TEST(EmuHarness, SharedStorageIsFreshForEachBlock) {
  const device_array<unsigned> device_seen(std::vector<unsigned>(8, 0));
  emu_launch(first_look, 4, 32, device_seen.data());
  const std::vector<unsigned> seen = device_seen.get();
  for (int b = 0; b < 4; ++b) {
    EXPECT_EQ(seen[2 * b], 0xffffffffu) << b;
    EXPECT_EQ(seen[2 * b + 1], 1u) << b;
  }
}

// Threads above the middle leave at once; the others still meet at the barrier.
__global__ void leave_early(int* count, int* largest) {
  __shared__ int stage[128];
  const int t = threadIdx.x;
  if (t >= static_cast<int>(blockDim.x) / 2) return;
  stage[t] = t;
  __syncthreads();
  atomicAdd(count, stage[blockDim.x / 2 - 1 - t] >= 0 ? 1 : 0);
  atomicMax(largest, static_cast<int>(blockIdx.x * 1000 + t) - 5000);
}

TEST(EmuHarness, EarlyReturnsAndAtomicsOverTheGrid) {
  const device_array<int> count(std::vector<int>{0}), largest(std::vector<int>{-1 << 30});
  emu_launch(leave_early, 5, 128, count.data(), largest.data());
  EXPECT_EQ(count.get()[0], 5 * 64);
  EXPECT_EQ(largest.get()[0], 4 * 1000 + 63 - 5000);
}

__global__ void mark(int* out, int value) { out[blockIdx.x * blockDim.x + threadIdx.x] = value; }

TEST(EmuHarness, ShapesADeviceRefusesDoNotRun) {
  const device_array<int> out(std::vector<int>(2048, 0));
  const uint64_t launches = emu_launch_count();
  for (const auto& [blocks, threads] : {std::pair{0, 32}, {1, 0}, {1, 1025}, {-1, 32}}) {
    emu_launch(mark, blocks, threads, out.data(), 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration) << blocks << " x " << threads;
  }
  EXPECT_EQ(emu_launch_count(), launches);
  EXPECT_EQ(out.get(), std::vector<int>(2048, 0));
  // Not sticky: the next launch runs.
  emu_launch(mark, 2, 1024, out.data(), 7);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out.get(), std::vector<int>(2048, 7));
}

// Strict mode is chosen once per process, so the check runs in a fresh one that sets it
// before its first runtime call.
TEST(EmuHarness, StrictModeRefusesHostMemoryAsDeviceMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QM_STRICT_DEVICE", "1", 1);
        int host[32] = {};
        emu_launch(mark, 1, 32, host, 7);
        const bool refused = host[0] == 0 && cudaGetLastError() == cudaErrorIllegalAddress;
        // A fault: sticky until the device is reset, even for a good launch.
        int* device = nullptr;
        const bool sticky = cudaMalloc(&device, sizeof host) == cudaErrorIllegalAddress;
        cudaDeviceReset();
        cudaMalloc(&device, sizeof host);
        emu_launch(mark, 1, 32, device, 7);
        cudaMemcpy(host, device, sizeof host, cudaMemcpyDeviceToHost);
        const bool runs = cudaGetLastError() == cudaSuccess && host[31] == 7;
        std::fprintf(stderr, "refused %d sticky %d runs %d\n", refused, sticky, runs);
        std::exit(refused && sticky && runs ? 0 : 1);
      },
      testing::ExitedWithCode(0), "refused 1 sticky 1 runs 1");
}

}  // namespace
