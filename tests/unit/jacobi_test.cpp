// The Jacobi check of stored states against GMP's Lucas-Lehmer terms: every true state
// passes at any offset, a state one off fails or passes exactly as GMP's symbol says, and
// records that cannot hold a true state fail.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "residue/checkpoint.h"
#include "residue/jacobi.h"
#include "support/oracle.h"

namespace {

// A record of q holding x = s * 2^offset after iteration `k` (next iteration k + 1).
std::vector<unsigned> record_of(int q, const mpz_t s, int offset, int k) {
  const int b = checkpoint_residue_words(q);
  std::vector<unsigned> r(static_cast<size_t>(checkpoint_words(q)), 0u);
  const big x = rotate_left(s, q, offset);
  size_t words = 0;
  mpz_export(r.data(), &words, -1, sizeof(unsigned), 0, 0, x);
  r[b + CP_Q] = static_cast<unsigned>(q);
  r[b + CP_NEXT] = static_cast<unsigned>(k + 1);
  r[b + CP_OFFSET] = static_cast<unsigned>(offset);
  return r;
}

TEST(Jacobi, TrueStatesPassAtEveryOffsetAndStatesOneOffAsGmpSays) {
  std::mt19937 rng(7);
  for (const int q : {9941, 20011}) {  // prime and composite M(q)
    const big m = mersenne(q);
    for (const int k : {1, 2, 3, 57, 1000}) {
      const big s = ll_term(q, k);
      for (const int offset : {0, 1, q - 1, static_cast<int>(rng() % q)}) {
        EXPECT_TRUE(jacobi_passes(record_of(q, s, offset, k).data(), q)) << q << " " << k;
        big wrong = s;
        mpz_add_ui(wrong, wrong, 1);
        big t = wrong;
        mpz_sub_ui(t, t, 2);
        mpz_mod(t, t, m);
        EXPECT_EQ(jacobi_passes(record_of(q, wrong, offset, k).data(), q), mpz_jacobi(t, m) == -1)
            << q << " " << k << " " << offset;
      }
    }
  }
}

TEST(Jacobi, RecordsThatCannotHoldATrueStateFail) {
  const int q = 9941, b = checkpoint_residue_words(q);
  const big two(2), s = ll_term(q, 5);
  // The illegal residue 2 (symbol 0) and an offset outside 0 ... q - 1.
  EXPECT_FALSE(jacobi_passes(record_of(q, two, 17, 5).data(), q));
  std::vector<unsigned> r = record_of(q, s, 3, 5);
  r[b + CP_OFFSET] = static_cast<unsigned>(q);
  EXPECT_FALSE(jacobi_passes(r.data(), q));
  // A fresh record holds nothing to check yet.
  std::vector<unsigned> fresh(static_cast<size_t>(checkpoint_words(q)), 0u);
  fresh[b + CP_NEXT] = 1;
  fresh[b + CP_OFFSET] = 0xFFFFFFFFu;
  EXPECT_TRUE(jacobi_passes(fresh.data(), q));
}

}  // namespace
