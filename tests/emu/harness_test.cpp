// The harness itself: a team per block that really runs side by side and waits at the
// barrier, block-shared storage that is fresh for each block, threads that leave early,
// and atomics across the whole grid.
#include <gtest/gtest.h>

#include <vector>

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
  std::vector<int> out(blocks * threads, 0);
  emu_launch(neighbour, blocks, threads, out.data());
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
  std::vector<unsigned> seen(8, 0);
  emu_launch(first_look, 4, 32, seen.data());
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
  int count = 0, largest = -1 << 30;
  emu_launch(leave_early, 5, 128, &count, &largest);
  EXPECT_EQ(count, 5 * 64);
  EXPECT_EQ(largest, 4 * 1000 + 63 - 5000);
}

}  // namespace
