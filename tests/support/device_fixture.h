// The one test fixture for code that runs on the device: device arrays and tables for one
// (q, n), the settings the squaring step reads, random balanced digits, bit-exact
// comparisons and fast GMP readings of digit vectors. Host code reaches device memory only
// through copies: it cannot touch it on a device, nor on the host stand-in in strict mode.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "base/settings.h"
#include "core/layout.h"
#include "support/oracle.h"

// ---- GMP readings ------------------------------------------------------------------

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

// Digits balanced at their widths (q/n rounded down or up), uniformly at random.
inline std::vector<int> random_digits(int q, int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<int> d(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    const int64_t half = int64_t{1} << (digit_start(q, n, j + 1) - digit_start(q, n, j) - 1);
    d[j] = static_cast<int>(static_cast<int64_t>(rng() % (2 * half)) - half);
  }
  return d;
}

// Every element the same bit for bit (so -0 differs from 0 and NaN equals itself).
template <typename T>
testing::AssertionResult same_bits(std::span<const T> a, std::span<const T> b) {
  if (a.size() != b.size())
    return testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0)
      return testing::AssertionFailure() << "first difference at " << i << ": " << a[i]
                                         << " and " << b[i];
  return testing::AssertionSuccess();
}
template <typename T>
testing::AssertionResult same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return same_bits(std::span<const T>(a), std::span<const T>(b));
}

// ---- device memory -------------------------------------------------------------------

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
    upload(p_, values);
  }
  std::vector<T> get() const { return download(p_, count_); }
  T* data() const { return p_; }
  operator T*() const { return p_; }

 private:
  T* p_ = nullptr;
  size_t count_;
};

// The digits the device holds in g_xint.
inline std::vector<int> device_digits(int n) { return download(g_xint, static_cast<size_t>(n)); }

// ---- the fixture ---------------------------------------------------------------------

// The settings the squaring step reads, at their defaults.
inline void step_defaults() {
  g_thr[0] = 256;
  g_thr[1] = 128;
  g_bc = 0;
  g_ei = 100;
  g_pf = 0;
  g_po = 1;
}

// Device arrays and tables for (q, n), optionally with the start value at a chosen offset,
// and the settings the squaring step reads put back to their defaults.
class device_fixture : public testing::Test {
 protected:
  int q = 0, n = 0;
  std::vector<int> host;

  void SetUp() override { step_defaults(); }
  void TearDown() override {
    // A refused launch leaves its outputs alone and its error for the test to take.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    release();
  }

  // The arrays and tables only.
  void start(int q_, int n_) {
    release();
    q = q_;
    n = n_;
    alloc_gpu_mem(n);
    write_gpu_data(q, n);
  }
  // With the start value, weighted into g_x.
  void start(int q_, int n_, int offset) {
    start(q_, n_);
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
