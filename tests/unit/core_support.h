// Shared by the layout, kernel and squaring-step tests: device arrays for one (q, n), the
// settings the squaring step reads, and a fast GMP reading of a digit vector.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/layout.h"
#include "run/settings.h"
#include "support/oracle.h"

// Bit position of digit j: ceil(q*j/n).
inline int64_t digit_start(int q, int n, int64_t j) { return (int64_t{q} * j + n - 1) / n; }

// The value of the digits mod 2^q - 1, as value_of_digits but linear in n: positive and
// negative digits each fit their own bit field, so they are placed side by side.
inline big digits_value(std::span<const int32_t> d, int q) {
  const int n = static_cast<int>(d.size());
  const size_t words = static_cast<size_t>(q) / 64 + 2;
  std::vector<uint64_t> pos(words), neg(words);
  for (int j = 0; j < n; ++j) {
    const int64_t p = digit_start(q, n, j);
    const int64_t b = digit_start(q, n, j + 1) - p;
    const uint64_t u = d[j] < 0 ? uint64_t(-int64_t{d[j]}) : uint64_t(d[j]);
    if (u >> b) return value_of_digits(d, q);  // wider than its field: the slow way
    std::vector<uint64_t>& to = d[j] < 0 ? neg : pos;
    const int sh = static_cast<int>(p % 64);
    to[p / 64] |= u << sh;
    if (sh) to[p / 64 + 1] |= u >> (64 - sh);
  }
  big a, b;
  mpz_import(a, words, -1, sizeof(uint64_t), 0, 0, pos.data());
  mpz_import(b, words, -1, sizeof(uint64_t), 0, 0, neg.data());
  mpz_sub(a, a, b);
  const big m = mersenne(q);
  mpz_mod(a, a, m);
  return a;
}

// The digits the device holds in g_xint.
inline std::vector<int> device_digits(int n) {
  std::vector<int> d(static_cast<size_t>(n));
  cudaMemcpy(d.data(), g_xint, sizeof(int) * d.size(), cudaMemcpyDeviceToHost);
  return d;
}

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
