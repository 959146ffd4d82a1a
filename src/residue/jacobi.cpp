#include "residue/jacobi.h"

#include <gmp.h>

#include "residue/checkpoint.h"

namespace {

// An mpz_t for one scope.
struct big_number {
  mpz_t v;
  big_number() { mpz_init(v); }
  ~big_number() { mpz_clear(v); }
  big_number(const big_number&) = delete;
  big_number& operator=(const big_number&) = delete;
};

}  // namespace

bool jacobi_passes(const unsigned* record, int q) {
  const int b = checkpoint_residue_words(q);
  const unsigned next = record[b + CP_NEXT];
  const unsigned offset = record[b + CP_OFFSET];
  if (next < 2) return true;
  if (offset >= static_cast<unsigned>(q)) return false;
  big_number m, x, t;
  mpz_ui_pow_ui(m.v, 2, static_cast<unsigned long>(q));
  mpz_sub_ui(m.v, m.v, 1);
  // The packed words, least significant first, 32 bits each in host order.
  mpz_import(x.v, static_cast<size_t>(b), -1, sizeof(unsigned), 0, 0, record);
  mpz_set_ui(t.v, 1);
  mpz_mul_2exp(t.v, t.v, offset + 1);
  mpz_sub(x.v, x.v, t.v);
  mpz_mod(x.v, x.v, m.v);
  return mpz_jacobi(x.v, m.v) == -1;
}
