// Shared by the emulated-kernel tests: the device arrays and tables for one (q, n) with the
// same constants given to the harness, random balanced digits, a bit-exact comparison, and
// device arrays of the tests' own. Host code reaches device memory only through copies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "base/settings.h"
#include "core/kernels.h"
#include "core/layout.h"
#include "emu/emu_kernels.h"

// Every element the same bit for bit (so -0 differs from 0 and NaN equals itself).
template <typename T>
testing::AssertionResult same_bits(std::span<const T> host, std::span<const T> emulated) {
  if (host.size() != emulated.size())
    return testing::AssertionFailure() << "sizes " << host.size() << " and " << emulated.size();
  for (size_t i = 0; i < host.size(); ++i)
    if (std::memcmp(&host[i], &emulated[i], sizeof(T)) != 0)
      return testing::AssertionFailure() << "first difference at " << i << ": host " << host[i]
                                         << ", emulated " << emulated[i];
  return testing::AssertionSuccess();
}
template <typename T>
testing::AssertionResult same_bits(const std::vector<T>& host, const std::vector<T>& emulated) {
  return same_bits(std::span<const T>(host), std::span<const T>(emulated));
}

// A copy of `count` elements of device memory.
template <typename T>
std::vector<T> fetch(const T* device, size_t count) {
  std::vector<T> v(count);
  EXPECT_EQ(cudaMemcpy(v.data(), device, sizeof(T) * count, cudaMemcpyDeviceToHost),
            cudaSuccess);
  return v;
}

// A device array that frees itself: of a size (contents unspecified) or a copy of host
// values.
template <typename T>
class device_array {
 public:
  explicit device_array(size_t count) : count_(count) {
    EXPECT_EQ(cudaMalloc(&p_, sizeof(T) * count), cudaSuccess);
  }
  explicit device_array(std::span<const T> values) : device_array(values.size()) {
    put(values);
  }
  explicit device_array(const std::vector<T>& values)
      : device_array(std::span<const T>(values)) {}
  ~device_array() { cudaFree(p_); }
  device_array(const device_array&) = delete;
  device_array& operator=(const device_array&) = delete;

  void put(std::span<const T> values) {
    ASSERT_EQ(values.size(), count_);
    EXPECT_EQ(cudaMemcpy(p_, values.data(), sizeof(T) * count_, cudaMemcpyHostToDevice),
              cudaSuccess);
  }
  std::vector<T> get() const { return fetch(p_, count_); }
  T* data() const { return p_; }
  operator T*() const { return p_; }

 private:
  T* p_ = nullptr;
  size_t count_;
};

class emu_fixture : public testing::Test {
 protected:
  int q = 0, n = 0;

  void SetUp() override {
    g_thr[0] = 256;
    g_thr[1] = 128;
    g_bc = 0;
    g_ei = 100;
    g_pf = 0;
    g_po = 1;
  }
  void TearDown() override {
    // A refused launch leaves both backends' outputs alone, and alike.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    release();
  }

  void start(int q_, int n_) {
    release();
    q = q_;
    n = n_;
    alloc_gpu_mem(n);
    write_gpu_data(q, n);
    emu::set_ttpinc(g_ttpinc[0], g_ttpinc[1]);
    emu::set_qn(g_qn[0]);
  }
  void release() {
    if (!n) return;
    free_host(nullptr);
    free_gpu(1);
    n = 0;
  }

  // Digits balanced at their widths (q/n rounded down or up), uniformly at random.
  std::vector<int> random_digits(unsigned seed) const {
    std::mt19937_64 rng(seed);
    std::vector<int> d(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
      const int64_t lo = (int64_t{q} * j + n - 1) / n;
      const int64_t hi = (int64_t{q} * (j + 1) + n - 1) / n;
      const int64_t half = int64_t{1} << (hi - lo - 1);
      d[j] = static_cast<int>(static_cast<int64_t>(rng() % (2 * half)) - half);
    }
    return d;
  }
};
