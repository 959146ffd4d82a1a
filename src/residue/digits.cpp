#include "residue/digits.h"

#include <cstdint>
#include <vector>

#include "core/layout.h"

int size(int i) { return static_cast<int>((g_size1[i >> 5] >> (i & 31)) & 1u); }

void unpack_bits(int* x, const unsigned* packed, int q, int n) {
  if (n <= 0) return;
  const int b = q / n;
  const uint64_t mask[2] = {(uint64_t{1} << b) - 1, (uint64_t{1} << (b + 1)) - 1};
  uint64_t acc = 0;
  int held = 0;
  int word = 0;
  for (int i = 0; i < n; ++i) {
    const int big = size(i);
    const int w = b + big;
    if (held < w) {
      acc += static_cast<uint64_t>(packed[word++]) << held;
      held += 32;
    }
    x[i] = static_cast<int>(acc & mask[big]);
    acc >>= w;
    held -= w;
  }
}

void balance_digits(int* x, int q, int n) {
  if (n <= 0) return;
  const int b = q / n;
  int carry = 0;
  for (int i = 0; i < n; ++i) {
    const int w = b + size(i);
    const int64_t half = int64_t{1} << (w - 1);
    const int64_t v = int64_t{x[i]} + carry;
    if (v >= half) {
      x[i] = static_cast<int>(v - (int64_t{1} << w));
      carry = 1;
    } else {
      x[i] = static_cast<int>(v);
      carry = 0;
    }
  }
  // The cyclic wrap: 2^q = 1. Digit 0 may now sit one above its range.
  x[0] += carry;
}

int standardize_digits(int* x, int q, int n) {
  if (n <= 0) return 0;
  int top = n - 1;
  while (x[top] == 0 && top > 0) --top;
  if (top == 0 && x[0] == 0) return 1;
  // A negative value V becomes V + 2^q - 1: the -1 enters as a borrow at digit 0 and the
  // borrow out of the top (worth -2^q) is dropped.
  int borrow = x[top] < 0 ? -1 : 0;
  const int b = q / n;
  for (int i = 0; i < n; ++i) {
    const int w = b + size(i);
    int64_t v = int64_t{x[i]} + borrow;
    borrow = 0;
    if (v < 0) {
      v += int64_t{1} << w;
      borrow = -1;
    }
    x[i] = static_cast<int>(v);
  }
  return 0;
}

void pack_bits(const int* x, unsigned* packed, int q, int n) {
  if (n <= 0) {
    packed[0] = 0;
    return;
  }
  const int b = q / n;
  uint64_t acc = 0;
  int held = 0;
  int word = 0;
  for (int i = 0; i < n; ++i) {
    acc += static_cast<uint64_t>(static_cast<int64_t>(x[i])) << held;
    held += b + size(i);
    if (held >= 32) {
      packed[word++] = static_cast<unsigned>(acc);
      acc >>= 32;
      held -= 32;
    }
  }
  // The partial top word; when q is a multiple of 32 there is none, and writing one would
  // overwrite the word after the bit string (the exponent, in a checkpoint record).
  if (held > 0) packed[word] = static_cast<unsigned>(acc);
}

namespace {

// Reads R = X * 2^-offset from digit k (the digit holding bit `offset` of X) upward,
// cyclically, standardising on the fly; stops after `limit` digits or 64 bits.
uint64_t extract_residue(const int* x, int q, int n, int offset, int limit) {
  if (n <= 0 || q <= 0) return 0;
  offset %= q;
  if (offset < 0) offset += q;
  int k, s;
  bit_position(q, n, offset, &k, &s);

  int top = (k + n - 1) % n;
  while (x[top] == 0 && top != k) top = top == 0 ? n - 1 : top - 1;
  if (top == k && x[k] == 0) return 0;
  int borrow = x[top] < 0 ? -1 : 0;

  const int b = q / n;
  uint64_t acc = 0;
  int gathered = 0;
  int read = 0;
  int d = k;
  for (;;) {
    const int w = b + size(d);
    int64_t v = int64_t{x[d]} + borrow;
    borrow = 0;
    if (v < 0) {
      v += int64_t{1} << w;
      borrow = -1;
    }
    acc += static_cast<uint64_t>(v) << gathered;
    gathered += w;
    if (read == 0) {
      gathered -= s;
      acc >>= s;
    }
    if (gathered >= 64) return acc;
    d = d + 1 == n ? 0 : d + 1;
    if (++read == limit) return acc;
  }
}

}  // namespace

uint64_t find_residue(const int* x, int q, int n, int offset) {
  return extract_residue(x, q, n, offset, 10);
}

uint64_t check_illegal_residue(const int* x, int q, int n, int offset) {
  return extract_residue(x, q, n, offset, n);
}

bool is_zero_residue(const int* x, int q, int n) {
  std::vector<int> d(x, x + n);
  if (standardize_digits(d.data(), q, n) == 1) return true;
  // Standardised, 2^q - 1 is the only other form of 0: every digit at its largest.
  const int b = q / n;
  for (int i = 0; i < n; ++i) {
    const int largest = static_cast<int>((int64_t{1} << (b + size(i))) - 1);
    if (d[static_cast<size_t>(i)] != largest) return false;
  }
  return true;
}
