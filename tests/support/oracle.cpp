/*
 * Computes Lucas-Lehmer terms and digit values with GMP integers. ll_term repeats ll_step from 4,
 * and mod_mersenne reduces after each squaring so that the numbers stay near q bits. Where both q
 * and m are passed, m must be 2^q - 1.
 */
#include "support/oracle.h"

big mersenne(int q) {
  big m;
  mpz_ui_pow_ui(m, 2, static_cast<unsigned long>(q));
  mpz_sub_ui(m, m, 1);
  return m;
}

void mod_mersenne(mpz_t x, int q, const mpz_t m) {
  if (mpz_sgn(x) < 0) {
    mpz_mod(x, x, m);
    return;
  }
  big hi;
  // 2^q is 1 mod 2^q - 1, so the bits above the low q can be added to them: for q = 5, 100 is 3 *
  // 32 + 4 and folds to 7.
  while (mpz_sizeinbase(x, 2) > static_cast<size_t>(q)) {
    mpz_tdiv_q_2exp(hi, x, static_cast<unsigned long>(q));
    mpz_tdiv_r_2exp(x, x, static_cast<unsigned long>(q));
    mpz_add(x, x, hi);
  }
  if (mpz_cmp(x, m) == 0) mpz_set_ui(x, 0);
}

void ll_step(mpz_t s, int q, const mpz_t m) {
  mpz_mul(s, s, s);
  mpz_sub_ui(s, s, 2);
  mod_mersenne(s, q, m);
}

big ll_term(int q, int k) {
  const big m = mersenne(q);
  big s(4);
  for (int i = 0; i < k; ++i) ll_step(s, q, m);
  return s;
}

big rotate_left(const mpz_t x, int q, int shift) {
  const big m = mersenne(q);
  big r;
  mpz_mul_2exp(r, x, static_cast<unsigned long>(shift));
  mod_mersenne(r, q, m);
  return r;
}

big value_of_digits(std::span<const int32_t> digits, int q) {
  const long long n = static_cast<long long>(digits.size());
  const big m = mersenne(q);
  big sum, term;
  for (long long j = 0; j < n; ++j) {
    const unsigned long pos = static_cast<unsigned long>((static_cast<long long>(q) * j + n - 1) / n);
    mpz_set_si(term, digits[static_cast<size_t>(j)]);
    mpz_mul_2exp(term, term, pos);
    mpz_add(sum, sum, term);
  }
  mpz_mod(sum, sum, m);
  return sum;
}

uint64_t low64(const mpz_t x) {
  big t;
  mpz_tdiv_r_2exp(t, x, 64);
  // mpz_export writes nothing for zero, so lo needs its 0 beforehand.
  uint64_t lo = 0;
  mpz_export(&lo, nullptr, -1, sizeof lo, 0, 0, t);
  return lo;
}

uint64_t ll_residue(int q) {
  return low64(ll_term(q, q - 2));
}
