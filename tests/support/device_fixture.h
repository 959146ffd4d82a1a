// Shared by the layout, kernel and squaring-step tests: device arrays for one (q, n), the
// settings the squaring step reads, and a fast GMP reading of a digit vector.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/settings.h"
#include "core/layout.h"
#include "support/oracle.h"

// Bit position of digit j: ceil(q*j/n).
inline int64_t digit_start(int q, int n, int64_t j) { return (int64_t{q} * j + n - 1) / n; }

// The value of sum v_j * 2^ceil(q*j/n) mod 2^q - 1, in time linear in n: the values are
// split into classes of indices far enough apart that their bit fields never overlap,
// and each class is placed bit by bit, positive and negative values apart.
inline big weighted_value(std::span<const int64_t> v, int q) {
  const int n = static_cast<int>(v.size());
  const int classes = 64 / std::max(1, q / n) + 2;
  const size_t words = static_cast<size_t>(q) / 64 + 3;
  const big m = mersenne(q);
  big sum, part;
  std::vector<uint64_t> field(words);
  for (int c = 0; c < classes; ++c) {
    for (const int sign : {1, -1}) {
      std::fill(field.begin(), field.end(), 0);
      for (int j = c; j < n; j += classes) {
        if ((v[j] < 0 ? -1 : 1) != sign || v[j] == 0) continue;
        const uint64_t u = v[j] < 0 ? 0 - static_cast<uint64_t>(v[j]) : static_cast<uint64_t>(v[j]);
        const int64_t p = digit_start(q, n, j);
        const int sh = static_cast<int>(p % 64);
        field[p / 64] |= u << sh;
        if (sh) field[p / 64 + 1] |= u >> (64 - sh);
      }
      mpz_import(part, words, -1, sizeof(uint64_t), 0, 0, field.data());
      if (sign > 0) mpz_add(sum, sum, part);
      else mpz_sub(sum, sum, part);
    }
  }
  mpz_mod(sum, sum, m);
  return sum;
}

inline big digits_value(std::span<const int32_t> d, int q) {
  const std::vector<int64_t> v(d.begin(), d.end());
  return weighted_value(v, q);
}

// Device memory is reached through copies only: host code cannot touch it on a device,
// nor on the host stand-in in strict mode.
template <typename T>
std::vector<T> download(const T* device, size_t count) {
  std::vector<T> v(count);
  EXPECT_EQ(cudaMemcpy(v.data(), device, sizeof(T) * count, cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}
template <typename T>
void upload(T* device, std::span<const T> values) {
  EXPECT_EQ(cudaMemcpy(device, values.data(), sizeof(T) * values.size(), cudaMemcpyHostToDevice),
            cudaSuccess);
}
template <typename T>
void upload(T* device, const std::vector<T>& values) {
  upload(device, std::span<const T>(values));
}

// A device array of chosen contents, freed with the object.
template <typename T>
struct device_array {
  T* p = nullptr;
  explicit device_array(const std::vector<T>& values) {
    EXPECT_EQ(cudaMalloc(&p, sizeof(T) * values.size()), cudaSuccess);
    upload(p, values);
  }
  ~device_array() { cudaFree(p); }
  device_array(const device_array&) = delete;
  device_array& operator=(const device_array&) = delete;
};

// The digits the device holds in g_xint.
inline std::vector<int> device_digits(int n) { return download(g_xint, static_cast<size_t>(n)); }

// Device arrays and tables for (q, n) with the start value at a chosen offset, and the
// settings the squaring step reads put back to their defaults.
class core_fixture : public testing::Test {
 protected:
  int q = 0, n = 0;
  std::vector<int> host;

  void SetUp() override {
    g_thr[0] = 256;
    g_thr[1] = 128;
    g_bc = 0;
    g_ei = 100;
    g_pf = 0;
    g_po = 1;
  }
  void TearDown() override { release(); }

  void start(int q_, int n_, int offset) {
    release();
    q = q_;
    n = n_;
    alloc_gpu_mem(n);
    write_gpu_data(q, n);
    host.assign(static_cast<size_t>(n), 0);
    place_start_value(host.data(), nullptr, q, n, offset);
    init_x(host.data(), nullptr, q, n, &offset);
  }
  void release() {
    if (!n) return;
    free_host(nullptr);
    free_gpu(1);
    n = 0;
  }
};
