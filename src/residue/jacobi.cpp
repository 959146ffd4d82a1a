/*
 * Tests a stored Lucas-Lehmer state with GMP, either in the caller or on a detached host thread.
 * The threaded form works on its own copy of the record and reports through a future. The waiting
 * functions poll that future, so a quit request can end the wait.
 */
#include "residue/jacobi.h"

#include <gmp.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/settings.h"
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
  // Also catches 0xFFFFFFFF, the offset of a record with none chosen.
  if (offset >= static_cast<unsigned>(q)) return false;
  big_number m, x, t;
  mpz_ui_pow_ui(m.v, 2, static_cast<unsigned long>(q));
  mpz_sub_ui(m.v, m.v, 1);
  // The packed words, least significant first, 32 bits each in host order.
  mpz_import(x.v, static_cast<size_t>(b), -1, sizeof(unsigned), 0, 0, record);
  mpz_set_ui(t.v, 1);
  mpz_mul_2exp(t.v, t.v, offset + 1);
  mpz_sub(x.v, x.v, t.v);
  // The subtraction can go negative; this brings it into 0 ... M(q) - 1.
  mpz_mod(x.v, x.v, m.v);
  return mpz_jacobi(x.v, m.v) == -1;
}

std::future<bool> jacobi_check_apart(const unsigned* record, int q) {
  auto state = std::make_shared<const std::vector<unsigned>>(record, record + checkpoint_words(q));
  std::packaged_task<bool()> task([state, q] { return jacobi_passes(state->data(), q); });
  std::future<bool> result = task.get_future();
  // Unlike a future from std::async, this one does not block when destroyed, so a quit can abandon
  // the check.
  std::thread(std::move(task)).detach();
  return result;
}

int wait_unless_quit(std::future<bool>& check) {
  while (check.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (g_qu) return -1;
  return check.get() ? 1 : 0;
}

int jacobi_passes_unless_quit(const unsigned* record, int q) {
  std::future<bool> check = jacobi_check_apart(record, q);
  return wait_unless_quit(check);
}
