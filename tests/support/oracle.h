// GMP as the independent oracle for the arithmetic.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <span>
#include <vector>

// An mpz_t that frees itself.
struct big {
  mpz_t v;
  big() { mpz_init(v); }
  explicit big(unsigned long x) { mpz_init_set_ui(v, x); }
  big(const big& o) { mpz_init_set(v, o.v); }
  big& operator=(const big& o) { mpz_set(v, o.v); return *this; }
  ~big() { mpz_clear(v); }
  operator mpz_ptr() { return v; }
  operator mpz_srcptr() const { return v; }
};

// 2^q - 1.
big mersenne(int q);
// x <- x mod (2^q - 1), in [0, 2^q - 1), by shift and add.
void mod_mersenne(mpz_t x, int q, const mpz_t m);
// One Lucas-Lehmer step: s <- s^2 - 2 mod 2^q - 1.
void ll_step(mpz_t s, int q, const mpz_t m);
// s_k of the sequence s_0 = 4.
big ll_term(int q, int k);
// (x * 2^shift) mod 2^q - 1, for 0 <= shift < q.
big rotate_left(const mpz_t x, int q, int shift);
// The value of digits d_j at bit positions ceil(q*j/n), reduced mod 2^q - 1.
big value_of_digits(std::span<const int32_t> digits, int q);
// The low 64 bits of x.
uint64_t low64(const mpz_t x);
// Final residue of a full Lucas-Lehmer test of M(q) (low 64 bits of s_{q-2}).
uint64_t ll_residue(int q);
